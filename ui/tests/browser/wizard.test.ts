import { describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { openSession, type PageServer, type Reply, screenshot, type Session, useBrowserAndServer, waitUntil } from './harness';

let server: PageServer;
let browser: Browser;
useBrowserAndServer((s, b) => {
  server = s;
  browser = b;
});

/** Opens the main page with the given local storage already in place. */
async function openMain(stored: Record<string, string> = {}, colorScheme: 'light' | 'dark' = 'light'): Promise<Session> {
  const session = await openSession(browser, { colorScheme });
  const { page } = session;
  await page.goto(`${server.origin}/index.html`);
  if (Object.keys(stored).length) {
    await page.evaluate((entries) => {
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, stored);
    await page.reload();
  }
  await page.getByText('New Migration').waitFor();
  return session;
}

const testIds = (page: Page, selector: string, attribute: string) =>
  page.locator(selector).evaluateAll((els, attr) => els.map((e) => e.getAttribute(attr as string)), attribute);

describe('pairing table', () => {
  it('offers the IMAP source and its destinations, and keeps the destination one it allows', async () => {
    const { page, context } = await openMain({ selectedSource: 'imap', selectedDestination: 'exchange' });
    await page.click('[data-tab="setup"]');
    expect(await testIds(page, '[data-testid="source-section"] [data-platform]', 'data-platform')).toEqual(['imap']);
    // Destination cards in catalogue order; the stored destination that IMAP does not allow became "imap".
    expect(await testIds(page, '[data-testid="destination-section"] [data-platform]', 'data-platform')).toEqual(['gsuite', 'm365', 'imap']);
    expect(await page.locator('[data-testid="destination-section"] [aria-pressed="true"]').getAttribute('data-platform')).toBe('imap');
    expect(await page.evaluate(() => localStorage.getItem('selectedDestination'))).toBe('imap');

    await page.click('[data-testid="destination-section"] [data-platform="gsuite"]');
    expect(await page.evaluate(() => localStorage.getItem('selectedDestination'))).toBe('gsuite');
    await context.close();
  });

  it('makes a new migration start from the IMAP source', async () => {
    const { page, context } = await openMain({ selectedSource: 'imap', selectedDestination: 'm365' });
    await page.getByRole('button', { name: 'New Migration' }).click();
    await page.getByTestId('platform-step').waitFor();
    await expect.poll(() => page.evaluate(() => [localStorage.getItem('selectedSource'), localStorage.getItem('selectedDestination')])).toEqual(['imap', 'imap']);
    expect(await page.getByRole('button', { name: 'Next' }).isEnabled()).toBe(true);
    await context.close();
  });

  const groups: [string, string, string[], boolean][] = [
    ['imap', 'imap', ['email'], false],
    ['imap', 'm365', ['email'], false],
    ['exchange', 'm365', ['email', 'contact', 'calendar', 'task'], true],
    ['m365', 'm365', ['users', 'teams', 'groups', 'sites', 'public_folders'], false],
    ['sharepoint', 'onedrive', ['document'], false],
  ];
  it.each(groups)('shows for %s to %s the groups %j (CRA note: %j)', async (source, destination, expected, craNote) => {
    const { page, context } = await openMain({ selectedSource: source, selectedDestination: destination });
    await page.click('[data-tab="settings"]');
    await page.getByTestId('workloads-step').waitFor();
    expect(await testIds(page, '[data-testid^="group-"]', 'data-testid')).toEqual(expected.map((g) => `group-${g}`));
    expect(await page.getByTestId('cra-note').count()).toBe(craNote ? 1 : 0);
    await context.close();
  });

  it('locks the options Microsoft 365 requires', async () => {
    const { page, context } = await openMain({ selectedSource: 'm365', selectedDestination: 'm365' });
    await page.click('[data-tab="settings"]');
    for (const id of ['users-enabled', 'users-user', 'teams-teamCreation', 'teams-files', 'public_folders-publicFolderEmail']) {
      const box = page.getByTestId(`option-${id}`);
      expect(await box.textContent()).toContain('Required');
    }
    // A click on a locked box changes nothing.
    await page.getByTestId('option-teams-enabled').click({ force: true });
    expect(await page.getByTestId('option-teams-enabled').getAttribute('data-checked')).toBe('true');
    await page.getByTestId('option-groups-enabled').click();
    expect(await page.getByTestId('option-groups-enabled').getAttribute('data-checked')).toBe('false');
    await context.close();
  });
});

describe('workloads step', () => {
  it('switches start-with-session at the click of the schedule switch, before Next', async () => {
    const { page, context, bridge } = await openMain({ selectedSource: 'imap', selectedDestination: 'imap' });
    await page.click('[data-tab="settings"]');
    expect(await page.getByTestId('policy-scheduleFrequency').count()).toBe(0);

    await page.getByTestId('policy-scheduleEnabled').click();
    await waitUntil(() => bridge.callsOf('plugin:autostart|enable').length === 1, 'autostart enable');
    expect(await page.getByTestId('policy-scheduleFrequency').inputValue()).toBe('once');
    expect(await page.getByTestId('policy-scheduleTime').inputValue()).toBe('02:00');

    await page.getByTestId('policy-scheduleEnabled').click();
    await waitUntil(() => bridge.callsOf('plugin:autostart|disable').length === 1, 'autostart disable');
    expect(await page.getByTestId('policy-scheduleFrequency').count()).toBe(0);
    expect(bridge.calls.map((c) => c.cmd)).toEqual(['plugin:autostart|enable', 'plugin:autostart|disable']);
    await context.close();
  });

  it('keeps the switch when the autostart service fails, and says so on the console', async () => {
    const { page, context, bridge, consoleErrors } = await openMain({ selectedSource: 'imap', selectedDestination: 'imap' });
    bridge.on('plugin:autostart|enable', () => ({ reject: 'Command plugin:autostart|enable not allowed by ACL' }));
    await page.click('[data-tab="settings"]');
    await page.getByTestId('policy-scheduleEnabled').click();
    await waitUntil(() => consoleErrors.some((e) => e.includes('Failed to configure autostart')), 'the console line');
    expect(await page.getByTestId('policy-scheduleEnabled').getAttribute('aria-checked')).toBe('true');
    await context.close();
  });
});

describe('credential validation', () => {
  const HOSTILE = '<img src=x onerror="window.__injected=1">Login refused';
  const outcomes: [string, Reply, string, string][] = [
    ['success', { success: true, message: 'IMAP connection successful', session_token: 'tok' }, 'source-success', 'IMAP connection successful'],
    ['failure', { success: false, message: HOSTILE }, 'source-error', HOSTILE],
    ['rejection', { reject: 'missing field `credentials`' }, 'source-error', 'missing field `credentials`'],
  ];
  it.each(outcomes)('a %s shows its text and keeps the form', async (_name, reply, textId, text) => {
    const { page, context, bridge } = await openMain({ selectedSource: 'imap', selectedDestination: 'imap' });
    let release: () => void = () => undefined;
    const held = new Promise<void>((r) => (release = r));
    bridge.on('validate_credentials', async () => {
      await held;
      return reply;
    });
    await page.click('[data-tab="auth"]');
    const panel = page.getByTestId('source-panel');
    await panel.getByTestId('field-imap_provider').selectOption('custom');
    await panel.getByTestId('field-host').fill('mail.example.org');
    await panel.getByTestId('field-port').fill('143');
    await panel.getByTestId('field-username').fill('owner@example.org');
    await panel.getByTestId('field-password').fill('pw');
    await panel.getByTestId('source-validate').click();

    // While the call runs the button is busy and cannot be pressed again.
    await expect.poll(() => panel.getByTestId('source-validate').textContent()).toBe('Executing Handshake...');
    expect(await panel.getByTestId('source-validate').isDisabled()).toBe(true);
    release();

    await panel.getByTestId(textId).waitFor();
    expect(await panel.getByTestId(textId).textContent()).toBe(text);
    expect(await page.evaluate(() => (window as unknown as { __injected?: number }).__injected)).toBeUndefined();
    if (textId === 'source-success') {
      expect(await panel.getByTestId('source-connected').textContent()).toContain('owner@example.org');
      expect(await panel.getByTestId('source-connected').textContent()).toContain('IMAP Server Connected');
    } else {
      expect(await panel.getByTestId('field-host').inputValue()).toBe('mail.example.org');
      expect(await panel.getByTestId('field-username').inputValue()).toBe('owner@example.org');
      expect(await panel.getByTestId('field-password').inputValue()).toBe('pw');
      expect(await panel.getByTestId('source-validate').getAttribute('class')).toContain('bg-red-600');
    }
    expect(bridge.callsOf('validate_credentials')[0].args).toEqual({
      platform: 'imap',
      credentials: { imap_provider: 'custom', host: 'mail.example.org', port: '143', username: 'owner@example.org', password: 'pw' },
    });
    await context.close();
  });

  it('sends a preset as host, port "993" and use_ssl "true"', async () => {
    const { page, context, bridge } = await openMain({ selectedSource: 'imap', selectedDestination: 'imap' });
    bridge.on('validate_credentials', () => ({ success: false, message: 'Authentication failed' }));
    await page.click('[data-tab="auth"]');
    const panel = page.getByTestId('source-panel');
    await panel.getByTestId('field-imap_provider').selectOption('imap.gmail.com');
    // A fixed provider leaves only the login on screen.
    expect(await panel.getByTestId('field-host').count()).toBe(0);
    expect(await panel.getByTestId('field-use_ssl').count()).toBe(0);
    await panel.getByTestId('field-username').fill('someone@gmail.test');
    await panel.getByTestId('field-password').fill('app-password');
    await panel.getByTestId('source-validate').click();
    await panel.getByTestId('source-error').waitFor();
    expect(bridge.callsOf('validate_credentials')[0].args.credentials).toEqual({
      imap_provider: 'imap.gmail.com', port: '993', use_ssl: 'true', host: 'imap.gmail.com',
      username: 'someone@gmail.test', password: 'app-password',
    });

    // Zoho brings its region list; the chosen region is the host.
    await panel.getByTestId('field-imap_provider').selectOption('zoho');
    expect(await panel.getByTestId('field-zoho_region').inputValue()).toBe('imap.zoho.com');
    await panel.getByTestId('field-zoho_region').selectOption({ label: 'Zoho Japan (.jp)' });
    await panel.getByTestId('source-validate').click();
    await waitUntil(() => bridge.callsOf('validate_credentials').length === 2, 'the second validation');
    expect(bridge.callsOf('validate_credentials')[1].args.credentials).toMatchObject({ imap_provider: 'zoho', zoho_region: 'imap.zoho.jp', host: 'imap.zoho.jp', port: '993', use_ssl: 'true' });
    await context.close();
  });
});

describe('screenshots', () => {
  it('keeps a picture of every step in both themes', async () => {
    const { page, context, bridge } = await openMain({ selectedSource: 'imap', selectedDestination: 'm365', theme: 'light' });
    bridge.on('validate_credentials', () => ({ success: true, message: 'Connected', session_token: 't' }));
    for (const theme of ['light', 'dark']) {
      if (theme === 'dark') {
        await page.getByTestId('theme-toggle').click();
        await expect.poll(() => page.evaluate(() => document.documentElement.className)).toBe('dark');
      }
      expect(await page.getByTestId('theme-toggle').getAttribute('title')).toBe(theme === 'light' ? 'Switch to Dark Mode' : 'Switch to Light Mode');
      for (const tab of ['recent', 'setup', 'settings', 'auth', 'users', 'migration']) {
        await page.click(`[data-tab="${tab}"]`);
        await screenshot(page, `${tab}-${theme}`);
      }
      await page.getByRole('button', { name: 'Close' }).first().click();
      await screenshot(page, `close-dialog-${theme}`);
      await page.getByTestId('close-dialog-overlay').click({ position: { x: 5, y: 5 } });
      expect(await page.getByTestId('close-dialog-overlay').count()).toBe(0);
    }
    expect(await page.evaluate(() => localStorage.getItem('theme'))).toBe('dark');
    await context.close();
  });
});
