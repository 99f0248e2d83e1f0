// The Microsoft browser sign-in on the credentials step, against the scripted bridge: the redirect's
// state must be the one of the authorization address, a duplicate redirect is exchanged once, a wait
// can be cancelled, and a stored session is refreshed (or dropped) when the step is shown.
import { describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { localStorageDump, openSession, type PageServer, screenshot, type Session, useBrowserAndServer, waitUntil } from './harness';

let server: PageServer;
let browser: Browser;
useBrowserAndServer((s, b) => {
  server = s;
  browser = b;
});

const OAUTH = { clientId: 'cid-0001', tenantId: 'common', clientSecret: 'app-secret', redirectUri: 'https://redirect.example/plumeroute' };
const STATE_TAIL = 'k3Y-rand0m_value~1';
const authUrl = (platform: string) =>
  `https://login.example/common/oauth2/v2.0/authorize?client_id=cid-0001&response_type=code&state=${platform}%3A${STATE_TAIL}&prompt=select_account`;
const redirect = (query: string) => `tessaline-plumeroute://auth?${query}`;

async function openAuth(stored: Record<string, string>, setup: (bridge: Session['bridge']) => void = () => {}): Promise<Session> {
  const session = await openSession(browser);
  const { page, context } = session;
  await context.addInitScript((oauth) => {
    (window as unknown as { __PLUMEROUTE__: { config: unknown } }).__PLUMEROUTE__.config = { oauth };
  }, OAUTH);
  await page.goto(`${server.origin}/index.html`);
  await page.evaluate((entries) => {
    for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
  }, stored);
  await page.reload();
  await page.getByText('New Migration').waitFor();
  session.bridge.on('start_oauth_flow', ({ platform }) => ({ success: true, auth_url: authUrl(String(platform)), message: `Open browser to authenticate ${platform}` }));
  setup(session.bridge);
  await page.click('[data-tab="auth"]');
  return session;
}

const emit = (page: Page, url: string) =>
  page.evaluate((u) => (window as unknown as { __fakeEmit: (e: string, p: unknown) => void }).__fakeEmit('oauth-callback', u), url);

const tokens = {
  success: true,
  message: 'OneDrive authenticated successfully as ada@contoso.example!',
  access_token: 'AT-1',
  refresh_token: 'RT-1',
  user_name: 'ada Lovelace',
  user_email: 'ada@contoso.example',
  expires_in: 3600,
};

describe('browser sign-in', () => {
  it('exchanges the code of a redirect with the matching state once, and shows the account', async () => {
    const { page, context, bridge, consoleLines } = await openAuth({ selectedSource: 'imap', selectedDestination: 'onedrive' });
    let release = () => {};
    bridge.on('exchange_oauth_code', () => new Promise((done) => (release = () => done(tokens))));
    const dest = page.getByTestId('dest-panel');
    await dest.getByRole('button', { name: 'Sign in with Microsoft' }).click();
    await waitUntil(() => bridge.callsOf('plugin:opener|open_url').length === 1, 'the browser to open');
    expect(bridge.callsOf('start_oauth_flow')[0].args).toEqual({
      platform: 'onedrive', clientId: OAUTH.clientId, tenantId: 'common', redirectUri: OAUTH.redirectUri,
    });
    expect(bridge.callsOf('plugin:opener|open_url')[0].args).toEqual({ url: authUrl('onedrive') });
    expect(await dest.getByRole('button', { name: 'Waiting for Browser...' }).isDisabled()).toBe(true);
    await screenshot(page, 'signin-waiting');

    // The redirect reaches the page twice (deep link, then second launch); only one exchange runs.
    const url = redirect(`code=the-code&state=onedrive%3A${STATE_TAIL}&session_state=x`);
    await emit(page, url);
    await emit(page, url);
    await waitUntil(() => bridge.callsOf('exchange_oauth_code').length === 1, 'the exchange');
    release();
    await dest.getByTestId('dest-signed-in').waitFor();
    await emit(page, url);
    expect(bridge.callsOf('exchange_oauth_code')).toHaveLength(1);
    expect(bridge.callsOf('exchange_oauth_code')[0].args).toEqual({ platform: 'onedrive', code: 'the-code', ...OAUTH });

    const shown = await dest.getByTestId('dest-signed-in').innerText();
    for (const text of ['A', 'ada Lovelace', 'ada@contoso.example', 'ONEDRIVE CONNECTED', 'SWITCH ACCOUNT', 'SIGN OUT']) expect(shown).toContain(text);
    await screenshot(page, 'signin-connected');

    // Next hands the signed-in form on; local storage keeps none of its secrets.
    await page.getByRole('button', { name: 'Next' }).click();
    expect(JSON.parse((await localStorageDump(page)).destCredentials)).toEqual({ platform: 'onedrive', client_id: OAUTH.clientId, tenant_id: 'common' });
    // The console shows the redirect without its code.
    expect(consoleLines.join('\n')).not.toContain('the-code');
    expect(consoleLines).toContain('🔗 OAuth callback received: tessaline-plumeroute://auth?code&state&session_state');

    // Back on the tab the session is shown again without a new sign-in or refresh.
    await page.click('[data-tab="auth"]');
    await dest.getByTestId('dest-signed-in').waitFor();
    expect(bridge.callsOf('refresh_oauth_token')).toHaveLength(0);
    await context.close();
  });

  it('refuses a redirect whose state is not the sign-in\'s, without exchanging its code', async () => {
    const { page, context, bridge } = await openAuth({ selectedSource: 'imap', selectedDestination: 'sharepoint' });
    bridge.on('exchange_oauth_code', () => tokens);
    const dest = page.getByTestId('dest-panel');
    await dest.getByRole('button', { name: 'Sign in with Microsoft' }).click();
    await waitUntil(() => bridge.callsOf('plugin:opener|open_url').length === 1, 'the browser to open');

    await emit(page, redirect('code=forged&state=sharepoint%3Aplumeroute'));
    await dest.getByTestId('dest-error').waitFor();
    expect(await dest.getByTestId('dest-error').textContent()).toBe(
      'The browser returned a sign-in that this window did not start, so it was not used. Please sign in again.',
    );
    expect(await dest.getByRole('button', { name: 'Sign in with Microsoft' }).isEnabled()).toBe(true);
    // The genuine redirect arriving afterwards finds no sign-in waiting.
    await emit(page, redirect(`code=real&state=sharepoint%3A${STATE_TAIL}`));
    expect(bridge.callsOf('exchange_oauth_code')).toHaveLength(0);

    // A denial with the right state is shown as such.
    await dest.getByRole('button', { name: 'Sign in with Microsoft' }).click();
    await waitUntil(() => bridge.callsOf('plugin:opener|open_url').length === 2, 'the browser to open again');
    await emit(page, redirect(`error=access_denied&state=sharepoint%3A${STATE_TAIL}`));
    await expect.poll(() => dest.getByTestId('dest-error').textContent()).toBe('Authentication denied: access_denied - ');
    expect(bridge.callsOf('exchange_oauth_code')).toHaveLength(0);
    await context.close();
  });

  it('lets a wait be cancelled, and a sign-in on one side frees the other side\'s button', async () => {
    const { page, context, bridge } = await openAuth({ selectedSource: 'onedrive', selectedDestination: 'sharepoint' });
    bridge.on('exchange_oauth_code', () => tokens);
    const source = page.getByTestId('source-panel');
    const dest = page.getByTestId('dest-panel');
    await source.getByRole('button', { name: 'Sign in with Microsoft' }).click();
    await waitUntil(() => bridge.callsOf('plugin:opener|open_url').length === 1, 'the first browser');
    await dest.getByRole('button', { name: 'Sign in with Microsoft' }).click();
    await waitUntil(() => bridge.callsOf('plugin:opener|open_url').length === 2, 'the second browser');
    expect(await source.getByRole('button', { name: 'Sign in with Microsoft' }).isEnabled()).toBe(true);
    expect(await dest.getByRole('button', { name: 'Waiting for Browser...' }).isDisabled()).toBe(true);

    await dest.getByRole('button', { name: 'Cancel' }).click();
    expect(await dest.getByRole('button', { name: 'Sign in with Microsoft' }).isEnabled()).toBe(true);
    await emit(page, redirect(`code=late&state=sharepoint%3A${STATE_TAIL}`));
    expect(bridge.callsOf('exchange_oauth_code')).toHaveLength(0);
    expect(await page.getByTestId('dest-error').count()).toBe(0);
    await context.close();
  });

  it('says so when the program has no application for the sign-in', async () => {
    const session = await openSession(browser);
    const { page, context, bridge } = session;
    await page.goto(`${server.origin}/index.html`);
    await page.evaluate(() => localStorage.setItem('selectedDestination', 'onedrive'));
    await page.reload();
    await page.click('[data-tab="auth"]');
    await page.getByRole('button', { name: 'Sign in with Microsoft' }).click();
    await expect.poll(() => page.getByTestId('dest-error').textContent()).toContain('Browser sign-in is not set up');
    expect(bridge.callsOf('start_oauth_flow')).toHaveLength(0);
    await context.close();
  });
});

describe('stored sessions', () => {
  const now = Date.now();
  const stored = (expiresIn: number) =>
    JSON.stringify({ access_token: 'OLD-AT', refresh_token: 'OLD-RT', user_name: 'Grace', user_email: 'grace@x.example', expires_at: now + expiresIn, platform: 'onedrive', authenticated_at: now - 3_000_000 });
  // A session an earlier version left in local storage moves to memory at start, as a live one would be held.
  const withSession = (expiresIn: number) => ({ selectedSource: 'imap', selectedDestination: 'onedrive', tessaline_oauth_dest_onedrive: stored(expiresIn) });

  it('uses a fresh session as it is', async () => {
    const { page, context, bridge } = await openAuth(withSession(600_000));
    await page.getByTestId('dest-signed-in').waitFor();
    expect(await page.getByTestId('dest-signed-in').innerText()).toContain('grace@x.example');
    expect(bridge.callsOf('refresh_oauth_token')).toHaveLength(0);
    await context.close();
  });

  // A failed refresh ends the session, whether the service refused the token or was not reached:
  // a kept expired token would only make the run fail later.
  it.each([
    ['rejected', { reject: 'Refresh token error: Could not connect to server' }],
    ['refused', { success: false, message: 'Token refresh failed: invalid_grant' }],
  ])('ends a session whose refresh is %s, silently, and offers the sign-in again', async (how, answer) => {
    const { page, context, bridge, consoleLines } = await openAuth(withSession(60_000), (b) => b.on('refresh_oauth_token', () => answer));
    await page.getByRole('button', { name: 'Sign in with Microsoft' }).waitFor();
    expect(bridge.callsOf('refresh_oauth_token')[0].args).toEqual({
      platform: 'onedrive', refreshToken: 'OLD-RT', clientId: OAUTH.clientId, tenantId: 'common', clientSecret: OAUTH.clientSecret,
    });
    expect(await page.getByTestId('dest-error').count()).toBe(0);
    expect(await page.getByTestId('dest-signed-in').count()).toBe(0);
    if (how === 'rejected') expect(consoleLines.join('\n')).toContain('Silent refresh failed:');
    // The stored session is gone: the next visit has nothing to refresh.
    await page.click('[data-tab="settings"]');
    await page.click('[data-tab="auth"]');
    await page.getByRole('button', { name: 'Sign in with Microsoft' }).waitFor();
    expect(bridge.callsOf('refresh_oauth_token')).toHaveLength(1);
    await context.close();
  });

  it('replaces a session that is about to end with the refreshed one', async () => {
    const { page, context, bridge } = await openAuth(withSession(300_000), (b) =>
      b.on('refresh_oauth_token', () => ({ success: true, message: 'Token refreshed for grace@x.example.', access_token: 'NEW-AT', refresh_token: '', user_name: '', user_email: 'grace@x.example', expires_in: 0 })));
    await page.getByTestId('dest-signed-in').waitFor();
    await waitUntil(() => bridge.callsOf('refresh_oauth_token').length === 1, 'the refresh');
    expect(await page.getByTestId('dest-signed-in').innerText()).toContain('Grace');
    // The refreshed session is fresh: the next visit uses it without another refresh.
    await page.click('[data-tab="settings"]');
    await page.click('[data-tab="auth"]');
    await page.getByTestId('dest-signed-in').waitFor();
    expect(bridge.callsOf('refresh_oauth_token')).toHaveLength(1);
    await context.close();
  });
});
