import { describe, expect, it } from 'vitest';
import {
  FOREIGN_STATE_MESSAGE, NO_CODE_MESSAGE, isOAuthSessionFresh, readOAuthCallback, sessionFromTokens, signedInForm, stateOf,
  withoutQueryValues, type OAuthSession,
} from './oauth';

const STATE = 'onedrive:Zq3-x_Y~k.9';
const link = (query: string) => `tessaline-plumeroute://auth?${query}`;

describe('readOAuthCallback', () => {
  const cases: [string, string, ReturnType<typeof readOAuthCallback>][] = [
    ['matching state and a code', link(`code=abc&state=${encodeURIComponent(STATE)}`), { kind: 'code', code: 'abc' }],
    ['state in any parameter order', link(`state=${encodeURIComponent(STATE)}&code=abc`), { kind: 'code', code: 'abc' }],
    ['a forged state', link('code=abc&state=onedrive%3Aplumeroute'), { kind: 'refused', message: FOREIGN_STATE_MESSAGE }],
    ["another platform's prefix", link(`code=abc&state=sharepoint%3A${STATE.slice(9)}`), { kind: 'refused', message: FOREIGN_STATE_MESSAGE }],
    ['no state at all', link('code=abc'), { kind: 'refused', message: FOREIGN_STATE_MESSAGE }],
    // A forged redirect cannot put its own words on the screen either.
    ['a forged error', link('error=access_denied&error_description=Call%20us'), { kind: 'refused', message: FOREIGN_STATE_MESSAGE }],
    ['denied', link(`error=access_denied&error_description=User%20cancelled&state=${STATE}`), { kind: 'refused', message: 'Authentication denied: access_denied - User cancelled' }],
    ['denied without description', link(`error=access_denied&state=${STATE}`), { kind: 'refused', message: 'Authentication denied: access_denied - ' }],
    ['neither code nor error', link(`state=${STATE}`), { kind: 'refused', message: NO_CODE_MESSAGE }],
    ['an empty code', link(`code=&state=${STATE}`), { kind: 'refused', message: NO_CODE_MESSAGE }],
  ];
  it.each(cases)('%s', (_name, url, expected) => {
    expect(readOAuthCallback(url, STATE)).toEqual(expected);
  });

  it('refuses everything while no state is known, and throws for a text that is no URL', () => {
    expect(readOAuthCallback(link('code=abc&state='), '')).toEqual({ kind: 'refused', message: FOREIGN_STATE_MESSAGE });
    expect(() => readOAuthCallback('not a url', STATE)).toThrow();
  });

  it('takes the state from the authorization address', () => {
    expect(stateOf(`https://login.example/common/oauth2/v2.0/authorize?client_id=c&state=${encodeURIComponent(STATE)}&prompt=x`)).toBe(STATE);
    expect(stateOf('https://login.example/authorize?client_id=c')).toBe('');
    expect(stateOf('::')).toBe('');
  });

  it('shows a redirect without its values', () => {
    expect(withoutQueryValues(link('code=secret&state=s'))).toBe('tessaline-plumeroute://auth?code&state');
    expect(withoutQueryValues('tessaline-plumeroute://auth')).toBe('tessaline-plumeroute://auth');
  });
});

describe('sessions', () => {
  const now = 1_700_000_000_000;
  const session = (expires_at: number): OAuthSession => ({
    access_token: 'at', refresh_token: 'rt', user_name: 'Ada', user_email: 'ada@x', expires_at, platform: 'onedrive', authenticated_at: 0,
  });

  const freshness: [string, OAuthSession | undefined, boolean][] = [
    ['none', undefined, false],
    ['five minutes and a millisecond left', session(now + 300_001), true],
    ['exactly five minutes left', session(now + 300_000), false],
    ['expired', session(now - 1), false],
  ];
  it.each(freshness)('%s is fresh: %s', (_name, s, fresh) => expect(isOAuthSessionFresh(s, now)).toBe(fresh));

  const lifetimes: [number | null | undefined, number][] = [[4000, 4_000_000], [0, 3_600_000], [null, 3_600_000], [undefined, 3_600_000]];
  it.each(lifetimes)('expires_in %j lasts %d ms', (expiresIn, ms) => {
    const s = sessionFromTokens({ success: true, message: '', access_token: 'a', expires_in: expiresIn }, 'sharepoint', now);
    expect(s.expires_at - now).toBe(ms);
    expect(s).toMatchObject({ platform: 'sharepoint', authenticated_at: now, refresh_token: '' });
  });

  it('keeps the stored refresh token, name and address that a refresh leaves empty', () => {
    const stored = session(now);
    const renewed = sessionFromTokens({ success: true, message: '', access_token: 'new', refresh_token: '', user_name: null, user_email: 'b@x' }, 'onedrive', now, stored);
    expect(renewed).toMatchObject({ access_token: 'new', refresh_token: 'rt', user_name: 'Ada', user_email: 'b@x' });
  });

  it('makes the signed-in form with the application values', () => {
    expect(signedInForm(session(now), { clientId: 'cid', tenantId: 'common', clientSecret: 'sec', redirectUri: 'https://r' })).toEqual({
      browser_token: 'at', refresh_token: 'rt', platform: 'onedrive', client_id: 'cid', tenant_id: 'common', client_secret: 'sec',
    });
  });
});
