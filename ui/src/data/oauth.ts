// The Microsoft browser sign-in's data: the stored session of a side, the form it becomes, and the
// reading of the browser's redirect. Pure functions; CredentialsStep runs the flow with them.
import type { AppStorage } from '../storage/appStorage';

export type Side = 'source' | 'dest';

/** The registered application through which the browser sign-in runs (the program's settings). */
export interface OAuthDefaults {
  clientId: string;
  tenantId: string;
  clientSecret: string;
  redirectUri: string;
}

/** One side's sign-in session; kept in memory only (its key is a memory-only key of appStorage). */
export interface OAuthSession {
  access_token: string;
  refresh_token: string;
  user_name: string;
  user_email: string;
  expires_at: number;
  platform: string;
  authenticated_at: number;
}

/** What exchange_oauth_code and refresh_oauth_token answer. */
export interface OAuthTokenResponse {
  success: boolean;
  message: string;
  access_token?: string | null;
  refresh_token?: string | null;
  user_name?: string | null;
  user_email?: string | null;
  expires_in?: number | null;
}

const DEFAULT_LIFETIME_S = 3600;
/** A session closer than this to its end is refreshed before it is used. */
export const REFRESH_MARGIN_MS = 5 * 60 * 1000;

export const oauthSessionKey = (side: Side, platform: string) => `tessaline_oauth_${side}_${platform}`;

export function loadOAuthSession(storage: AppStorage, side: Side, platform: string): OAuthSession | undefined {
  const text = storage.getItem(oauthSessionKey(side, platform));
  if (!text) return undefined;
  try {
    const session: unknown = JSON.parse(text);
    return session && typeof session === 'object' && !Array.isArray(session) ? (session as OAuthSession) : undefined;
  } catch {
    return undefined;
  }
}

export function saveOAuthSession(storage: AppStorage, side: Side, platform: string, session: OAuthSession): void {
  storage.setItem(oauthSessionKey(side, platform), JSON.stringify(session));
}

export function clearOAuthSession(storage: AppStorage, side: Side, platform: string): void {
  storage.removeItem(oauthSessionKey(side, platform));
}

/** True while the session has more than five minutes left. */
export function isOAuthSessionFresh(session: OAuthSession | undefined, now: number): boolean {
  return !!session && now < Number(session.expires_at) - REFRESH_MARGIN_MS;
}

const text = (value: unknown) => (typeof value === 'string' ? value : '');

/**
 * The session made from a token answer received at `now`. For a refresh, `previous` fills the
 * refresh token, name and address that the answer leaves empty.
 */
export function sessionFromTokens(response: OAuthTokenResponse, platform: string, now: number, previous?: OAuthSession): OAuthSession {
  const lifetime = typeof response.expires_in === 'number' && response.expires_in > 0 ? response.expires_in : DEFAULT_LIFETIME_S;
  return {
    access_token: text(response.access_token),
    refresh_token: text(response.refresh_token) || (previous ? text(previous.refresh_token) : ''),
    user_name: text(response.user_name) || (previous ? text(previous.user_name) : ''),
    user_email: text(response.user_email) || (previous ? text(previous.user_email) : ''),
    expires_at: now + lifetime * 1000,
    platform,
    authenticated_at: now,
  };
}

/** The side's form while it has a session: what the run step sends to the engine. */
export function signedInForm(session: OAuthSession, defaults: OAuthDefaults): Record<string, string> {
  return {
    browser_token: text(session.access_token),
    refresh_token: text(session.refresh_token),
    platform: text(session.platform),
    client_id: defaults.clientId,
    tenant_id: defaults.tenantId,
    client_secret: defaults.clientSecret,
  };
}

/** The `state` of an authorization address, or the empty text when it has none. */
export function stateOf(authUrl: string): string {
  try {
    return new URL(authUrl).searchParams.get('state') ?? '';
  } catch {
    return '';
  }
}

export type CallbackOutcome =
  | { kind: 'code'; code: string }
  | { kind: 'refused'; message: string };

export const FOREIGN_STATE_MESSAGE =
  'The browser returned a sign-in that this window did not start, so it was not used. Please sign in again.';
export const NO_CODE_MESSAGE = 'No authorization code received. Please try again.';

/**
 * Reads the browser's redirect for the sign-in whose authorization address carried
 * `expectedState`. A redirect with another state (or none) is refused before anything in it is
 * used: it belongs to an authorization someone else started. Throws the URL parser's error for a
 * text that is not a URL.
 */
export function readOAuthCallback(url: string, expectedState: string): CallbackOutcome {
  const query = new URL(url).searchParams;
  if (expectedState === '' || query.get('state') !== expectedState) return { kind: 'refused', message: FOREIGN_STATE_MESSAGE };
  const error = query.get('error') ?? '';
  if (error !== '') return { kind: 'refused', message: `Authentication denied: ${error} - ${query.get('error_description') ?? ''}` };
  const code = query.get('code') ?? '';
  if (code === '') return { kind: 'refused', message: NO_CODE_MESSAGE };
  return { kind: 'code', code };
}

/** The URL with its query values left out ("…?code&state"): what the console may show of a redirect. */
export function withoutQueryValues(url: string): string {
  const at = url.indexOf('?');
  if (at < 0) return url;
  const query = url.slice(at + 1).split('#')[0];
  return url.slice(0, at + 1) + query.split('&').map((pair) => pair.split('=')[0]).join('&');
}
