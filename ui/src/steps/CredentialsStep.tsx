// Third wizard step: one panel per side, each either a typed form checked by validate_credentials or
// a browser sign-in. A successful check or sign-in is kept (in memory only) so the side shows as
// connected when the tab is opened again.
import { useEffect, useRef, useState, type FormEvent, type ReactNode } from 'react';
import {
  accountLabel, authGuideLinks, authInfoFor, credentialsAsText, fieldsFor, fileNameOf, isChosenFile, oauthPlatforms,
  type CredentialFieldSpec, type CredentialForm, type FormValue,
} from '../data/credentials';
import { chooseProvider, chooseRegion, CUSTOM_PROVIDER, imapProviderPresets, presetOptionText, visibleImapFields, zohoRegions } from '../data/imapPresets';
import {
  clearOAuthSession, isOAuthSessionFresh, loadOAuthSession, readOAuthCallback, saveOAuthSession, sessionFromTokens, signedInForm,
  stateOf, withoutQueryValues, type OAuthDefaults, type OAuthSession, type OAuthTokenResponse, type Side,
} from '../data/oauth';
import { errorText, invoke, listen, openExternalUrl, openFileDialog, shellConfig, type UnlistenFn } from '../ipc';
import { useMigration } from '../state/MigrationContext';
import { appStorage } from '../storage/appStorage';
import { AtIcon, CheckIcon, InfoIcon, LockIcon, SpinnerIcon } from '../icons';
import { StepFooter } from '../components/StepFooter';

export type { Side } from '../data/oauth';
export { oauthSessionKey } from '../data/oauth';

interface ValidationResponse {
  success: boolean;
  message: string;
  session_token?: string | null;
}

interface ValidationRecord {
  credentials: Record<string, string>;
  session_token?: string;
  message: string;
}

interface OAuthStartResponse {
  success: boolean;
  auth_url?: string | null;
  message?: string | null;
}

interface SideState {
  form: CredentialForm;
  validating: boolean;
  status: 'idle' | 'success' | 'error';
  error: string | null;
  success: string | null;
  /** The Microsoft account a browser sign-in connected, shown in the side's panel. */
  session: OAuthSession | null;
  /** A browser sign-in or a refresh of this side is under way. */
  waiting: boolean;
}

const emptySide = (): SideState => ({ form: {}, validating: false, status: 'idle', error: null, success: null, session: null, waiting: false });

export const validationKey = (side: Side, platform: string) => `tessaline_trad_auth_${side}_${platform}`;

/** The browser sign-in's application: the program's settings ("common" when no tenant is set). */
function oauthDefaults(): OAuthDefaults {
  const oauth = shellConfig().oauth ?? {};
  return {
    clientId: oauth.clientId ?? '',
    tenantId: oauth.tenantId || 'common',
    clientSecret: oauth.clientSecret ?? '',
    redirectUri: oauth.redirectUri ?? '',
  };
}

export const SIGN_IN_NOT_CONFIGURED =
  'Browser sign-in is not set up: the program has no application (client) id or redirect address in its settings.';

/** The sign-in the step waits for: the side, its platform and the state of its authorization address. */
interface PendingSignIn {
  side: Side;
  platform: string;
  state: string;
}

const KEY_FILE_FILTER = { name: 'Key Files', extensions: ['json', 'bin', 'key', 'pem', 'p12', 'id'] };

export interface CredentialsStepProps {
  onNext: () => void;
  onBack: () => void;
  selectedSource: string | null;
  selectedDestination: string | null;
}

function readRecord(side: Side, platform: string): ValidationRecord | undefined {
  const text = appStorage.getItem(validationKey(side, platform));
  if (!text) return undefined;
  try {
    const record = JSON.parse(text) as ValidationRecord;
    return record && typeof record === 'object' ? record : undefined;
  } catch {
    return undefined;
  }
}

export function CredentialsStep({ onNext, onBack, selectedSource, selectedDestination }: CredentialsStepProps) {
  const { setSourceCredentials, setDestCredentials, setSourceSessionToken, setDestSessionToken } = useMigration();
  const [sides, setSides] = useState<Record<Side, SideState>>({ source: emptySide(), dest: emptySide() });

  const platformOf = (side: Side) => (side === 'source' ? selectedSource : selectedDestination);
  const setToken = (side: Side, token: string | null) => (side === 'source' ? setSourceSessionToken(token) : setDestSessionToken(token));
  const update = (side: Side, change: Partial<SideState> | ((s: SideState) => Partial<SideState>)) =>
    setSides((current) => ({ ...current, [side]: { ...current[side], ...(typeof change === 'function' ? change(current[side]) : change) } }));

  // The sign-in under way (one for the whole step) and whether its callback is being handled. Both
  // live as long as the step is shown; neither causes a redraw.
  const pending = useRef<PendingSignIn | null>(null);
  const processing = useRef(false);

  const applySession = (side: Side, session: OAuthSession, change: Partial<SideState> = {}) => {
    setToken(side, session.access_token || null);
    update(side, { session, form: signedInForm(session, oauthDefaults()), status: 'success', ...change });
  };

  // A session whose refresh fails is over, whether the service refused the refresh token or could
  // not be reached: keeping it would hand an expired token to the run, which would then fail.
  const endSession = (side: Side, platform: string) => {
    clearOAuthSession(appStorage, side, platform);
    setToken(side, null);
    update(side, { ...emptySide() });
  };

  const refreshOAuthSession = async (side: Side, platform: string, stored: OAuthSession) => {
    update(side, { waiting: true });
    const { clientId, tenantId, clientSecret } = oauthDefaults();
    try {
      const response = await invoke<OAuthTokenResponse>('refresh_oauth_token', {
        platform, refreshToken: String(stored.refresh_token ?? ''), clientId, tenantId, clientSecret,
      });
      if (response?.success) {
        const session = sessionFromTokens(response, platform, Date.now(), stored);
        saveOAuthSession(appStorage, side, platform, session);
        applySession(side, session, { waiting: false });
      } else {
        endSession(side, platform);
      }
    } catch (error) {
      console.error('Silent refresh failed:', error);
      endSession(side, platform);
    }
  };

  // Restore each side from its sign-in session or its last successful check, the source first.
  useEffect(() => {
    for (const side of ['source', 'dest'] as const) {
      const platform = side === 'source' ? selectedSource : selectedDestination;
      if (!platform) continue;
      if (oauthPlatforms.includes(platform)) {
        const session = loadOAuthSession(appStorage, side, platform);
        if (!session) continue;
        if (isOAuthSessionFresh(session, Date.now())) applySession(side, session);
        else void refreshOAuthSession(side, platform, session);
        continue;
      }
      const record = readRecord(side, platform);
      if (!record) continue;
      setToken(side, record.session_token || null);
      update(side, {
        form: { ...(record.credentials ?? {}) },
        status: 'success',
        success: record.message || 'Restored connection',
      });
    }
    // Shown once per visit of the tab; the frame remounts the step on each visit.
  }, []);

  const setField = (side: Side, id: string, value: FormValue) => update(side, (s) => ({ form: { ...s.form, [id]: value } }));

  const pickCredentialFile = async (side: Side, id: string) => {
    try {
      const path = await openFileDialog({ multiple: false, filters: [KEY_FILE_FILTER] });
      if (path) setField(side, id, { path, name: fileNameOf(path) });
    } catch (error) {
      console.error('Failed to open file dialog', error);
    }
  };

  const validateSide = async (side: Side) => {
    const platform = platformOf(side);
    if (!platform) return;
    update(side, { validating: true, status: 'idle', error: null, success: null });
    const credentials = credentialsAsText(sides[side].form);
    try {
      const response = await invoke<ValidationResponse>('validate_credentials', { platform, credentials });
      if (response?.success) {
        update(side, { validating: false, status: 'success', success: String(response.message ?? '') });
        if (response.session_token) setToken(side, response.session_token);
        const record: ValidationRecord = { credentials, message: String(response.message ?? '') };
        if (response.session_token) record.session_token = response.session_token;
        appStorage.setItem(validationKey(side, platform), JSON.stringify(record));
      } else {
        update(side, { validating: false, status: 'error', error: String(response?.message ?? '') });
      }
    } catch (error) {
      update(side, { validating: false, status: 'error', error: errorText(error) });
    }
  };

  const startBrowserSignIn = async (side: Side) => {
    const platform = platformOf(side);
    if (!platform) return;
    // The step waits for one sign-in: one started here replaces one waiting on the other side.
    const earlier = pending.current;
    if (earlier && earlier.side !== side) update(earlier.side, { waiting: false });
    const ticket: PendingSignIn = { side, platform, state: '' };
    pending.current = ticket;
    update(side, { waiting: true, error: null });
    const fail = (message: string) => {
      if (pending.current !== ticket) return;
      pending.current = null;
      update(side, { waiting: false, error: message });
    };
    const { clientId, tenantId, redirectUri } = oauthDefaults();
    if (!clientId || !redirectUri) {
      fail(SIGN_IN_NOT_CONFIGURED);
      return;
    }
    try {
      const response = await invoke<OAuthStartResponse>('start_oauth_flow', { platform, clientId, tenantId, redirectUri });
      if (pending.current !== ticket) return;  // cancelled or replaced meanwhile
      const authUrl = response?.success ? String(response.auth_url ?? '') : '';
      if (!authUrl) {
        fail(String(response?.message ?? '') || 'Failed to start OAuth flow.');
        return;
      }
      ticket.state = stateOf(authUrl);
      await openExternalUrl(authUrl);
      console.log('🌐 Browser opened for OAuth. Waiting for deep link callback...');
    } catch (error) {
      fail(errorText(error));
    }
  };

  const cancelSignIn = (side: Side) => {
    if (pending.current?.side === side) pending.current = null;
    update(side, { waiting: false });
  };

  const handleOAuthCallback = async (url: string) => {
    const ticket = pending.current;
    if (!ticket) return;
    if (processing.current) {
      console.log('🔗 OAuth callback already processing, ignoring duplicate event.');
      return;
    }
    processing.current = true;
    console.log('🔗 OAuth callback received:', withoutQueryValues(url));
    const { side, platform } = ticket;
    try {
      const outcome = readOAuthCallback(url, ticket.state);
      if (outcome.kind === 'refused') {
        update(side, { waiting: false, error: outcome.message });
        return;
      }
      const { clientId, tenantId, clientSecret, redirectUri } = oauthDefaults();
      const response = await invoke<OAuthTokenResponse>('exchange_oauth_code', {
        platform, code: outcome.code, clientId, tenantId, clientSecret, redirectUri,
      });
      if (response?.success) {
        const session = sessionFromTokens(response, platform, Date.now());
        saveOAuthSession(appStorage, side, platform, session);
        applySession(side, session, { waiting: false, error: null });
      } else {
        update(side, { waiting: false, error: String(response?.message ?? '') });
      }
    } catch (error) {
      update(side, { waiting: false, error: errorText(error) });
    } finally {
      if (pending.current === ticket) pending.current = null;
      processing.current = false;
    }
  };

  // The browser's redirect reaches the page as "oauth-callback" while the step is shown.
  const callbackHandler = useRef(handleOAuthCallback);
  useEffect(() => {
    callbackHandler.current = handleOAuthCallback;
  });
  useEffect(() => {
    let unlisten: UnlistenFn | undefined;
    let gone = false;
    listen<unknown>('oauth-callback', (event) => {
      const url = typeof event.payload === 'string' ? event.payload : String(event.payload);
      console.log('🔗 oauth-callback event:', withoutQueryValues(url));
      void callbackHandler.current(url);
    })
      .then((stop) => {
        if (gone) stop();
        else unlisten = stop;
      })
      .catch((error) => console.error('Failed to listen for oauth-callback', error));
    return () => {
      gone = true;
      unlisten?.();
      pending.current = null;
    };
  }, []);

  const signOutSide = (side: Side) => {
    const platform = platformOf(side);
    if (!platform) return;
    if (pending.current?.side === side) pending.current = null;
    clearOAuthSession(appStorage, side, platform);
    appStorage.removeItem(validationKey(side, platform));
    setToken(side, null);
    update(side, emptySide());
  };

  const next = () => {
    setSourceCredentials(sides.source.form);
    setDestCredentials(sides.dest.form);
    onNext();
  };

  return (
    <div className="flex h-full flex-col" data-testid="credentials-step">
      <div className="mb-3">
        <h1 className="text-xl font-black tracking-tight">Infrastructure Access</h1>
        <p className="text-[10px] uppercase text-win-gray-600 dark:text-win-gray-400">Secure credential validation for established nodes.</p>
      </div>
      <div className="grid min-h-0 flex-1 grid-cols-2 items-start gap-4 overflow-y-auto">
        {(['source', 'dest'] as const).map((side) => (
          <SidePanel
            key={side}
            side={side}
            platform={platformOf(side)}
            state={sides[side]}
            setField={(id, value) => setField(side, id, value)}
            setForm={(form) => update(side, { form })}
            pickFile={(id) => void pickCredentialFile(side, id)}
            validate={() => void validateSide(side)}
            signOut={() => signOutSide(side)}
            signIn={() => void startBrowserSignIn(side)}
            cancelSignIn={() => cancelSignIn(side)}
          />
        ))}
      </div>
      <StepFooter onBack={onBack} onNext={next} />
    </div>
  );
}

interface SidePanelProps {
  side: Side;
  platform: string | null;
  state: SideState;
  setField: (id: string, value: FormValue) => void;
  setForm: (form: CredentialForm) => void;
  pickFile: (id: string) => void;
  validate: () => void;
  signOut: () => void;
  signIn: () => void;
  cancelSignIn: () => void;
}

function ConnectedAccount({ testId, name, detail, caption, children }: { testId: string; name: string; detail?: string; caption: string; children: ReactNode }) {
  return (
    <div className="flex flex-col items-center gap-2 py-6" data-testid={testId}>
      <span className="relative flex size-14 items-center justify-center rounded-full bg-win-blue text-xl font-black text-white" aria-hidden="true">
        {(name.charAt(0) || 'U').toUpperCase()}
        <span className="absolute -bottom-0.5 -right-0.5 flex size-5 items-center justify-center rounded-full border-2 border-white bg-emerald-500 dark:border-win-gray-900">
          <CheckIcon className="size-3 text-white" strokeWidth={3} />
        </span>
      </span>
      <div className="text-sm font-bold">{name}</div>
      {detail !== undefined && <div className="text-[11px] text-win-gray-700 dark:text-win-gray-300">{detail}</div>}
      <div className="text-[10px] uppercase text-win-gray-600 dark:text-win-gray-400">{caption}</div>
      <div className="mt-1 flex gap-2">{children}</div>
    </div>
  );
}

const smallButton =
  'rounded-win-sm border border-win-gray-300 px-3 py-1 text-[10px] font-black uppercase tracking-wider hover:bg-win-gray-100 disabled:opacity-50 dark:border-win-gray-700 dark:hover:bg-win-gray-800';

function SidePanel({ side, platform, state, setField, setForm, pickFile, validate, signOut, signIn, cancelSignIn }: SidePanelProps) {
  const [guideShown, setGuideShown] = useState(false);
  const info = authInfoFor(platform);
  const isOAuth = !!platform && oauthPlatforms.includes(platform);
  const baseFields = fieldsFor(platform);
  const fields = platform === 'imap' ? visibleImapFields(baseFields, state.form) : [...baseFields];
  const guide = platform ? (shellConfig().authGuideLinks?.[platform] ?? authGuideLinks[platform]) : undefined;
  const sideName = side === 'source' ? 'Source' : 'Destination';
  const guideId = `${side}-auth-guide`;

  let body;
  if (isOAuth) {
    body = <BrowserSignInPanel side={side} platform={platform} state={state} signIn={signIn} cancelSignIn={cancelSignIn} signOut={signOut} />;
  } else if (state.status === 'success') {
    body = (
      <ConnectedAccount testId={`${side}-connected`} name={accountLabel(state.form)} caption={(info?.name ?? 'Platform') + ' Connected'}>
        <button type="button" onClick={signOut} className={smallButton}>Sign Out</button>
      </ConnectedAccount>
    );
  } else if (fields.length > 0) {
    const rows: CredentialFieldSpec[][] = [];
    for (let i = 0; i < fields.length; i++) {
      if (fields[i].id === 'host' && fields[i + 1]?.id === 'port') {
        rows.push([fields[i], fields[i + 1]]);
        i++;
      } else {
        rows.push([fields[i]]);
      }
    }
    const buttonColour = state.status === 'error' ? 'bg-red-600 hover:bg-red-700' : state.validating ? 'bg-win-blue/40' : 'bg-win-blue hover:bg-win-blue-hover';
    // A form, so that Enter in any of its inputs validates the side.
    const submit = (event: FormEvent) => {
      event.preventDefault();
      if (!state.validating) validate();
    };
    body = (
      <form className="space-y-3" data-testid={`${side}-form`} aria-label={`${sideName} credentials`} onSubmit={submit} noValidate>
        {rows.map((row) => (
          <div key={row.map((f) => f.id).join('+')} className="flex gap-2">
            {row.map((spec) => (
              <div key={spec.id} className={row.length === 2 ? (spec.id === 'host' ? 'w-3/4' : 'w-1/4') : 'w-full'}>
                <FieldInput side={side} spec={spec} form={state.form} setField={setField} setForm={setForm} pickFile={pickFile} />
              </div>
            ))}
          </div>
        ))}
        <button
          type="submit"
          data-testid={`${side}-validate`}
          disabled={state.validating}
          className={`flex w-full items-center justify-center gap-2 rounded-win-sm py-2 text-[10px] font-black uppercase tracking-widest text-white transition ${buttonColour}`}
        >
          {state.validating && <SpinnerIcon className="size-3.5" />}
          {state.validating
            ? side === 'source' ? 'Executing Handshake...' : 'Scanning Link...'
            : side === 'source' ? 'Validate Handshake' : 'Verify Cloud Node'}
        </button>
      </form>
    );
  } else {
    body = (
      <div className="flex flex-col items-center gap-2 py-10 text-win-gray-600 dark:text-win-gray-400">
        <LockIcon className="size-8" />
        <span className="text-[11px] font-bold uppercase">No Auth Required</span>
      </div>
    );
  }

  return (
    <section className="flex flex-col rounded-win-md border border-win-gray-200 bg-white p-4 dark:border-win-gray-800 dark:bg-win-gray-900" data-testid={`${side}-panel`} aria-label={sideName}>
      <header className="mb-3 flex items-center gap-2">
        <span className="text-[10px] font-black uppercase tracking-widest text-win-gray-600">{sideName}</span>
        {info && (
          <span className="flex items-center gap-1.5 text-[12px] font-black">
            <img src={info.icon} alt="" className="size-4" />
            {info.name}
          </span>
        )}
        {/* The guide opens under the pointer and also on keyboard focus; Escape closes it. */}
        <span
          className="relative ml-auto"
          onMouseEnter={() => setGuideShown(true)}
          onMouseLeave={() => setGuideShown(false)}
          onFocus={() => setGuideShown(true)}
          onBlur={(event) => {
            if (!event.currentTarget.contains(event.relatedTarget as Node | null)) setGuideShown(false);
          }}
          onKeyDown={(event) => {
            if (event.key === 'Escape' && guideShown) {
              event.stopPropagation();
              setGuideShown(false);
            }
          }}
        >
          <button
            type="button"
            aria-label={`${sideName} authentication guide`}
            aria-expanded={guideShown}
            aria-controls={guideShown ? guideId : undefined}
            className="flex size-6 items-center justify-center rounded-full border border-win-gray-300 text-win-gray-600 dark:border-win-gray-700"
          >
            <InfoIcon className="size-3.5" />
          </button>
          {guideShown && (
            <div id={guideId} role="region" aria-label="Authentication Guide" className="absolute right-full top-0 z-20 mr-2 w-60 rounded-win-md border border-win-gray-200 bg-white p-3 shadow-lg dark:border-win-gray-800 dark:bg-win-gray-900">
              <div className="text-[11px] font-black">Authentication Guide</div>
              <p className="mt-1 text-[11px] text-win-gray-700 dark:text-win-gray-300">{info?.help}</p>
              <button
                type="button"
                className="mt-2 rounded-win-sm bg-win-blue px-2 py-1 text-[10px] font-black uppercase text-white"
                onClick={() => {
                  if (guide) void openExternalUrl(guide).catch(() => undefined);
                }}
              >
                Guide to Login
              </button>
            </div>
          )}
        </span>
      </header>
      {body}
      <div aria-live="polite">
        {state.error && <p className="mt-3 text-[11px] font-bold break-words text-red-600" data-testid={`${side}-error`}>{state.error}</p>}
        {!isOAuth && state.success && <p className="mt-3 text-[11px] font-bold break-words text-emerald-600" data-testid={`${side}-success`}>{state.success}</p>}
      </div>
    </section>
  );
}

interface BrowserSignInPanelProps {
  side: Side;
  platform: string;
  state: SideState;
  signIn: () => void;
  cancelSignIn: () => void;
  signOut: () => void;
}

/** The body of a side that signs in with a Microsoft account in the system browser. */
function BrowserSignInPanel({ side, platform, state, signIn, cancelSignIn, signOut }: BrowserSignInPanelProps) {
  const onedrive = platform === 'onedrive';
  const cancel = state.waiting && (
    <button type="button" onClick={cancelSignIn} className={smallButton} data-testid={`${side}-cancel-sign-in`}>
      Cancel
    </button>
  );
  if (state.session) {
    const { user_name: name, user_email: email } = state.session;
    return (
      <ConnectedAccount
        testId={`${side}-signed-in`}
        name={typeof name === 'string' ? name : ''}
        detail={typeof email === 'string' ? email : ''}
        caption={`${onedrive ? 'OneDrive' : 'SharePoint'} Connected`}
      >
        <button type="button" onClick={signIn} disabled={state.waiting} className={smallButton}>
          {state.waiting ? 'Waiting for Browser...' : 'Switch Account'}
        </button>
        {cancel}
        <button type="button" onClick={signOut} className={smallButton}>Sign Out</button>
      </ConnectedAccount>
    );
  }
  return (
    <div className="flex flex-col items-center gap-2 py-6" data-testid={`${side}-sign-in`}>
      <img src={onedrive ? '/onedrive.svg' : '/sharepoint.svg'} alt="" className="size-12" />
      <div className="text-sm font-bold">{onedrive ? 'OneDrive for Business' : 'SharePoint Online'}</div>
      <div className="text-[11px] text-win-gray-600 dark:text-win-gray-400">Sign in with your Microsoft account to authenticate</div>
      <button
        type="button"
        onClick={signIn}
        disabled={state.waiting}
        className="mt-2 flex items-center gap-2 rounded-win-sm border border-win-gray-300 bg-white px-4 py-2 text-[12px] font-bold hover:bg-win-gray-100 disabled:cursor-wait disabled:opacity-70 dark:border-win-gray-700 dark:bg-win-gray-900 dark:hover:bg-win-gray-800"
      >
        {state.waiting ? <SpinnerIcon className="size-4" /> : <img src="/microsoft.svg" alt="" className="size-4" />}
        {state.waiting ? 'Waiting for Browser...' : 'Sign in with Microsoft'}
      </button>
      {cancel}
      <div className="text-[10px] text-win-gray-600 dark:text-win-gray-400">Opens your default browser for secure Microsoft authentication</div>
    </div>
  );
}

interface FieldInputProps {
  side: Side;
  spec: CredentialFieldSpec;
  form: CredentialForm;
  setField: (id: string, value: FormValue) => void;
  setForm: (form: CredentialForm) => void;
  pickFile: (id: string) => void;
}

const inputClass = 'w-full rounded-win-sm border border-win-gray-300 bg-white px-2 py-1.5 text-[12px] dark:border-win-gray-700 dark:bg-win-gray-900';
const labelClass = 'mb-1 block text-[10px] font-black uppercase tracking-wider text-win-gray-700 dark:text-win-gray-300';

function FieldInput({ side, spec, form, setField, setForm, pickFile }: FieldInputProps) {
  const value = form[spec.id];
  const testId = `field-${spec.id}`;

  switch (spec.type) {
    case 'checkbox':
      return (
        <label className="flex items-center gap-2 text-[12px] font-bold">
          <input
            data-testid={testId}
            type="checkbox"
            checked={!(value === false || value === 'false')}
            onChange={(e) => setField(spec.id, e.target.checked)}
          />
          {spec.label}
        </label>
      );
    case 'file': {
      const labelId = `${side}-${spec.id}-label`;
      const shownId = `${side}-${spec.id}-chosen`;
      return (
        <div role="group" aria-labelledby={labelId}>
          <span id={labelId} className={labelClass}>{spec.label}</span>
          <div className="flex gap-2">
            <span id={shownId} data-testid={testId} className={`${inputClass} truncate text-win-gray-600`}>
              {isChosenFile(value) ? value.name : `SELECT_${spec.id.toUpperCase()}.bin`}
            </span>
            <button
              type="button"
              aria-label={`Open ${spec.label}`}
              aria-describedby={shownId}
              onClick={() => pickFile(spec.id)}
              className="rounded-win-sm border border-win-gray-300 px-3 text-[10px] font-black uppercase dark:border-win-gray-700"
            >
              Open
            </button>
          </div>
        </div>
      );
    }
    case 'imap_provider_select':
      return (
        <label className="block">
          <span className={labelClass}>{spec.label}</span>
          <select data-testid={testId} className={inputClass} value={typeof value === 'string' ? value : ''} onChange={(e) => setForm(chooseProvider(form, e.target.value))}>
            <option value="" disabled>Select Provider</option>
            {imapProviderPresets.map((preset) => (
              <option key={preset.name} value={preset.host}>{presetOptionText(preset)}</option>
            ))}
            <option value={CUSTOM_PROVIDER}>Custom IMAP Server</option>
          </select>
        </label>
      );
    case 'zoho_region_select':
      return (
        <label className="block">
          <span className={labelClass}>{spec.label}</span>
          <select data-testid={testId} className={inputClass} value={typeof value === 'string' && value !== '' ? value : zohoRegions[0].host} onChange={(e) => setForm(chooseRegion(form, e.target.value))}>
            {zohoRegions.map((region) => (
              <option key={region.host} value={region.host}>{region.label}</option>
            ))}
          </select>
        </label>
      );
    default:
      return (
        <label className="block">
          <span className={labelClass}>{spec.label}</span>
          <span className="relative block">
            <input
              data-testid={testId}
              type={spec.type}
              className={`${inputClass} ${spec.type === 'email' ? 'pr-7' : ''}`}
              placeholder={spec.placeholder}
              value={typeof value === 'string' || typeof value === 'number' ? String(value) : ''}
              onChange={(e) => setField(spec.id, e.target.value)}
              autoComplete="off"
              spellCheck={false}
            />
            {spec.type === 'email' && <AtIcon className="pointer-events-none absolute right-2 top-1/2 size-3.5 -translate-y-1/2 text-win-gray-500" />}
          </span>
        </label>
      );
  }
}
