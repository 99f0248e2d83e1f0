// Third wizard step: one panel per side, each either a typed form checked by validate_credentials or
// a browser sign-in. A successful check is kept (in memory only) so the side shows as connected
// when the tab is opened again.
import { useEffect, useState } from 'react';
import {
  accountLabel, authGuideLinks, authInfoFor, credentialsAsText, fieldsFor, fileNameOf, isChosenFile, oauthPlatforms,
  type CredentialFieldSpec, type CredentialForm, type FormValue,
} from '../data/credentials';
import { chooseProvider, chooseRegion, CUSTOM_PROVIDER, imapProviderPresets, presetOptionText, visibleImapFields, zohoRegions } from '../data/imapPresets';
import { errorText, invoke, openExternalUrl, openFileDialog, shellConfig } from '../ipc';
import { useMigration } from '../state/MigrationContext';
import { appStorage } from '../storage/appStorage';
import { AtIcon, CheckIcon, InfoIcon, LockIcon, SpinnerIcon } from '../icons';
import { StepFooter } from '../components/StepFooter';

export type Side = 'source' | 'dest';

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

interface SideState {
  form: CredentialForm;
  validating: boolean;
  status: 'idle' | 'success' | 'error';
  error: string | null;
  success: string | null;
}

const emptySide = (): SideState => ({ form: {}, validating: false, status: 'idle', error: null, success: null });

export const validationKey = (side: Side, platform: string) => `tessaline_trad_auth_${side}_${platform}`;
export const oauthSessionKey = (side: Side, platform: string) => `tessaline_oauth_${side}_${platform}`;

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

  // Restore each side from its last successful check, the source first.
  useEffect(() => {
    for (const side of ['source', 'dest'] as const) {
      const platform = side === 'source' ? selectedSource : selectedDestination;
      if (!platform || oauthPlatforms.includes(platform)) continue;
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

  const signOutSide = (side: Side) => {
    const platform = platformOf(side);
    if (!platform) return;
    appStorage.removeItem(oauthSessionKey(side, platform));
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
}

function SidePanel({ side, platform, state, setField, setForm, pickFile, validate, signOut }: SidePanelProps) {
  const [guideShown, setGuideShown] = useState(false);
  const info = authInfoFor(platform);
  const isOAuth = !!platform && oauthPlatforms.includes(platform);
  const baseFields = fieldsFor(platform);
  const fields = platform === 'imap' ? visibleImapFields(baseFields, state.form) : [...baseFields];
  const guide = platform ? (shellConfig().authGuideLinks?.[platform] ?? authGuideLinks[platform]) : undefined;

  let body;
  if (isOAuth) {
    body = <BrowserSignInPlaceholder platform={platform} />;
  } else if (state.status === 'success') {
    const label = accountLabel(state.form);
    body = (
      <div className="flex flex-col items-center gap-2 py-6" data-testid={`${side}-connected`}>
        <span className="relative flex size-14 items-center justify-center rounded-full bg-win-blue text-xl font-black text-white">
          {label.charAt(0).toUpperCase()}
          <span className="absolute -bottom-0.5 -right-0.5 flex size-5 items-center justify-center rounded-full border-2 border-white bg-emerald-500 dark:border-win-gray-900">
            <CheckIcon className="size-3 text-white" strokeWidth={3} />
          </span>
        </span>
        <div className="text-sm font-bold">{label}</div>
        <div className="text-[10px] uppercase text-win-gray-600 dark:text-win-gray-400">{(info?.name ?? 'Platform') + ' Connected'}</div>
        <button type="button" onClick={signOut} className="mt-1 rounded-win-sm border border-win-gray-300 px-3 py-1 text-[10px] font-black uppercase tracking-wider hover:bg-win-gray-100 dark:border-win-gray-700 dark:hover:bg-win-gray-800">
          Sign Out
        </button>
      </div>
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
    body = (
      <div className="space-y-3" data-testid={`${side}-form`}>
        {rows.map((row) => (
          <div key={row.map((f) => f.id).join('+')} className="flex gap-2">
            {row.map((spec) => (
              <div key={spec.id} className={row.length === 2 ? (spec.id === 'host' ? 'w-3/4' : 'w-1/4') : 'w-full'}>
                <FieldInput spec={spec} form={state.form} setField={setField} setForm={setForm} pickFile={pickFile} />
              </div>
            ))}
          </div>
        ))}
        <button
          type="button"
          data-testid={`${side}-validate`}
          onClick={validate}
          disabled={state.validating}
          className={`flex w-full items-center justify-center gap-2 rounded-win-sm py-2 text-[10px] font-black uppercase tracking-widest text-white transition ${buttonColour}`}
        >
          {state.validating && <SpinnerIcon className="size-3.5" />}
          {state.validating
            ? side === 'source' ? 'Executing Handshake...' : 'Scanning Link...'
            : side === 'source' ? 'Validate Handshake' : 'Verify Cloud Node'}
        </button>
      </div>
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
    <section className="flex flex-col rounded-win-md border border-win-gray-200 bg-white p-4 dark:border-win-gray-800 dark:bg-win-gray-900" data-testid={`${side}-panel`}>
      <header className="mb-3 flex items-center gap-2">
        <span className="text-[10px] font-black uppercase tracking-widest text-win-gray-600">{side === 'source' ? 'Source' : 'Destination'}</span>
        {info && (
          <span className="flex items-center gap-1.5 text-[12px] font-black">
            <img src={info.icon} alt="" className="size-4" />
            {info.name}
          </span>
        )}
        <span className="relative ml-auto" onMouseEnter={() => setGuideShown(true)} onMouseLeave={() => setGuideShown(false)}>
          <button type="button" aria-label="Authentication Guide" className="flex size-6 items-center justify-center rounded-full border border-win-gray-300 text-win-gray-600 dark:border-win-gray-700">
            <InfoIcon className="size-3.5" />
          </button>
          {guideShown && (
            <div className="absolute right-full top-0 z-20 mr-2 w-60 rounded-win-md border border-win-gray-200 bg-white p-3 shadow-lg dark:border-win-gray-800 dark:bg-win-gray-900">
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
      {state.error && <p className="mt-3 text-[11px] font-bold break-words text-red-600" data-testid={`${side}-error`}>{state.error}</p>}
      {!isOAuth && state.success && <p className="mt-3 text-[11px] font-bold break-words text-emerald-600" data-testid={`${side}-success`}>{state.success}</p>}
    </section>
  );
}

function BrowserSignInPlaceholder({ platform }: { platform: string }) {
  const onedrive = platform === 'onedrive';
  return (
    <div className="flex flex-col items-center gap-2 py-6">
      <img src={onedrive ? '/onedrive.svg' : '/sharepoint.svg'} alt="" className="size-12" />
      <div className="text-sm font-bold">{onedrive ? 'OneDrive for Business' : 'SharePoint Online'}</div>
      <div className="text-[11px] text-win-gray-600 dark:text-win-gray-400">Sign in with your Microsoft account to authenticate</div>
    </div>
  );
}

interface FieldInputProps {
  spec: CredentialFieldSpec;
  form: CredentialForm;
  setField: (id: string, value: FormValue) => void;
  setForm: (form: CredentialForm) => void;
  pickFile: (id: string) => void;
}

const inputClass = 'w-full rounded-win-sm border border-win-gray-300 bg-white px-2 py-1.5 text-[12px] dark:border-win-gray-700 dark:bg-win-gray-900';
const labelClass = 'mb-1 block text-[10px] font-black uppercase tracking-wider text-win-gray-700 dark:text-win-gray-300';

function FieldInput({ spec, form, setField, setForm, pickFile }: FieldInputProps) {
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
    case 'file':
      return (
        <div>
          <span className={labelClass}>{spec.label}</span>
          <div className="flex gap-2">
            <span data-testid={testId} className={`${inputClass} truncate text-win-gray-600`}>
              {isChosenFile(value) ? value.name : `SELECT_${spec.id.toUpperCase()}.bin`}
            </span>
            <button type="button" onClick={() => pickFile(spec.id)} className="rounded-win-sm border border-win-gray-300 px-3 text-[10px] font-black uppercase dark:border-win-gray-700">
              Open
            </button>
          </div>
        </div>
      );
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
