import { describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { openSession, type PageServer, type Session, useBrowserAndServer, waitUntil } from './harness';

let server: PageServer;
let browser: Browser;
useBrowserAndServer((s, b) => {
  server = s;
  browser = b;
});

async function openMain(stored: Record<string, string>, colorScheme: 'light' | 'dark' = 'light'): Promise<Session> {
  const session = await openSession(browser, { colorScheme });
  await session.page.goto(`${server.origin}/index.html`);
  await session.page.evaluate((entries) => {
    for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
  }, stored);
  await session.page.reload();
  await session.page.getByText('New Migration').waitFor();
  return session;
}

const tabs = (page: Page) => page.locator('[data-tab]').evaluateAll((els) => els.map((e) => e.getAttribute('data-tab')));
const current = (page: Page) => page.locator('[data-tab][aria-current="page"]').getAttribute('data-tab');

describe('navigation', () => {
  it('offers Users only while both platforms are known, and routes Next and Back by that', async () => {
    const { page, context } = await openMain({ selectedSource: 'imap', selectedDestination: 'pop3' });
    expect(await tabs(page)).toEqual(['recent', 'setup', 'settings', 'auth', 'migration']);
    await page.click('[data-tab="auth"]');
    await page.getByRole('button', { name: 'Next' }).click();
    expect(await current(page)).toBe('migration');
    await page.getByRole('button', { name: 'Back' }).click();
    expect(await current(page)).toBe('auth');

    // The platform step makes the pair a known one; Users appears and Next from Auth leads there.
    await page.click('[data-tab="setup"]');
    await expect.poll(() => tabs(page)).toEqual(['recent', 'setup', 'settings', 'auth', 'users', 'migration']);
    await page.getByRole('button', { name: 'Next' }).click();
    expect(await current(page)).toBe('settings');
    await page.getByRole('button', { name: 'Next' }).click();
    expect(await current(page)).toBe('auth');
    await page.getByRole('button', { name: 'Next' }).click();
    expect(await current(page)).toBe('users');
    await context.close();
  });

  it('keeps the screen after Run in Background and quits after a refused product page', async () => {
    const { page, context, bridge, consoleErrors } = await openMain({ selectedSource: 'imap', selectedDestination: 'imap' });
    bridge.on('hide_dock_icon', () => ({ reject: 'not on this platform' }));
    await page.click('[data-tab="settings"]');

    await page.getByRole('button', { name: 'Close' }).click();
    await page.getByRole('button', { name: 'Run in Background' }).click();
    await waitUntil(() => bridge.callsOf('hide_dock_icon').length === 1, 'hide_dock_icon');
    expect(bridge.callsOf('plugin:window|hide')[0].args).toEqual({ label: 'main' });
    expect(await page.getByRole('dialog').count()).toBe(0);
    expect(await current(page)).toBe('settings');

    bridge.on('plugin:opener|open_url', ({ url }) => ({ reject: `Not allowed to open url ${url}` }));
    await page.getByRole('button', { name: 'Close' }).click();
    await page.getByRole('button', { name: 'Force Quit' }).click();
    await waitUntil(() => bridge.callsOf('exit_app').length === 1, 'exit_app');
    expect(bridge.calls.map((c) => c.cmd).slice(-2)).toEqual(['plugin:opener|open_url', 'exit_app']);
    expect(consoleErrors.join('\n')).toContain('Not allowed to open url');
    await context.close();
  });

  it('closes the close dialog on a click outside it, but not the about box', async () => {
    const { page, context } = await openMain({});
    await page.getByRole('button', { name: 'Close' }).click();
    await page.getByTestId('close-dialog-overlay').click({ position: { x: 5, y: 5 } });
    expect(await page.getByRole('dialog').count()).toBe(0);

    await page.getByTitle('Status Information').click();
    await page.mouse.click(5, 5);
    expect(await page.getByRole('dialog').textContent()).toContain('About Tessaline');
    await page.getByRole('button', { name: 'OK' }).click();
    expect(await page.getByRole('dialog').count()).toBe(0);
    await context.close();
  });
});

describe('theme', () => {
  const cases: [string | null, 'light' | 'dark', string, string][] = [
    // stored value, system preference, class applied at start, class after one toggle
    [null, 'dark', 'dark', 'light'],
    [null, 'light', 'light', 'dark'],
    ['dark', 'light', 'dark', 'light'],
    ['sepia', 'dark', 'sepia', 'light'],
  ];
  it.each(cases)('stored %j with system %s starts as %j and toggles to %j', async (stored, system, first, toggled) => {
    const { page, context, consoleErrors } = await openMain(stored ? { theme: stored } : {}, system);
    await expect.poll(() => page.evaluate(() => document.documentElement.className)).toBe(first);
    expect(await page.evaluate(() => localStorage.getItem('theme'))).toBe(first);
    await page.getByTestId('theme-toggle').click();
    // Only "light" and "dark" are taken off the root, so an unknown stored class stays beside the new one.
    await expect.poll(() => page.evaluate(() => document.documentElement.classList.contains('dark'))).toBe(toggled === 'dark');
    expect(await page.evaluate(() => document.documentElement.classList.contains('light'))).toBe(toggled === 'light');
    expect(await page.evaluate(() => localStorage.getItem('theme'))).toBe(toggled);
    expect(consoleErrors).toEqual([]);
    await context.close();
  });

  it('survives a stored theme that cannot be a class name', async () => {
    const { page, context } = await openMain({ theme: 'very dark' });
    expect(await page.getByTestId('app-shell').isVisible()).toBe(true);
    await page.getByTestId('theme-toggle').click();
    await expect.poll(() => page.evaluate(() => document.documentElement.className)).toBe('light');
    await context.close();
  });
});

describe('credential sides', () => {
  it('picks a key file, sends its full path, and shows the side as connected when the tab is opened again', async () => {
    const { page, context, bridge } = await openMain({ selectedSource: 'imap', selectedDestination: 'gsuite' });
    bridge.on('plugin:dialog|open', () => '/home/admin/keys/service-account.json');
    bridge.on('validate_credentials', () => ({ success: true, message: '' }));
    await page.click('[data-tab="auth"]');
    const dest = page.getByTestId('dest-panel');
    expect(await dest.getByTestId('field-json_key').textContent()).toBe('SELECT_JSON_KEY.bin');
    await dest.getByRole('button', { name: 'Open' }).click();
    await expect.poll(() => dest.getByTestId('field-json_key').textContent()).toBe('service-account.json');
    expect(bridge.callsOf('plugin:dialog|open')[0].args).toEqual({
      options: { multiple: false, filters: [{ name: 'Key Files', extensions: ['json', 'bin', 'key', 'pem', 'p12', 'id'] }] },
    });
    await dest.getByTestId('field-sa_email').fill('sa@project.iam.example');
    await dest.getByTestId('dest-validate').click();
    await dest.getByTestId('dest-connected').waitFor();
    expect(bridge.callsOf('validate_credentials')[0].args).toEqual({
      platform: 'gsuite', credentials: { json_key: '/home/admin/keys/service-account.json', sa_email: 'sa@project.iam.example' },
    });

    await page.click('[data-tab="settings"]');
    await page.click('[data-tab="auth"]');
    await dest.getByTestId('dest-connected').waitFor();
    expect(await dest.getByTestId('dest-connected').textContent()).toContain('sa@project.iam.example');
    expect(await dest.getByTestId('dest-success').textContent()).toBe('Restored connection');

    await dest.getByRole('button', { name: 'Sign Out' }).click();
    await page.click('[data-tab="settings"]');
    await page.click('[data-tab="auth"]');
    expect(await dest.getByTestId('field-json_key').textContent()).toBe('SELECT_JSON_KEY.bin');
    await context.close();
  });

  it('unticks and ticks the TLS switch as "false" and "true"', async () => {
    const { page, context, bridge } = await openMain({ selectedSource: 'imap', selectedDestination: 'imap' });
    bridge.on('validate_credentials', () => ({ success: false, message: 'IMAP Host, Port, and Username are required.' }));
    await page.click('[data-tab="auth"]');
    const source = page.getByTestId('source-panel');
    expect(await source.getByTestId('field-use_ssl').isChecked()).toBe(true);
    await source.getByTestId('field-use_ssl').uncheck();
    await source.getByTestId('source-validate').click();
    await source.getByTestId('source-error').waitFor();
    await source.getByTestId('field-use_ssl').check();
    await source.getByTestId('source-validate').click();
    await waitUntil(() => bridge.callsOf('validate_credentials').length === 2, 'the second validation');
    expect(bridge.callsOf('validate_credentials').map((c) => (c.args.credentials as Record<string, string>).use_ssl)).toEqual(['false', 'true']);
    expect(await source.getByTestId('source-error').textContent()).toBe('IMAP Host, Port, and Username are required.');
    await context.close();
  });
});
