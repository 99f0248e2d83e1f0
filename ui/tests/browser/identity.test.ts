import { describe, expect, it } from 'vitest';
import type { Browser, Dialog, Page } from 'playwright-core';
import { openSession, type PageServer, type Session, useBrowserAndServer, waitUntil } from './harness';

let server: PageServer;
let browser: Browser;
useBrowserAndServer((s, b) => {
  server = s;
  browser = b;
});

const DIRECTORY = {
  success: true,
  message: 'Fetched Microsoft 365 users successfully.',
  users: [
    { id: 'u1', email: 'Alice@src.example', name: 'Alice', type: 'user' },
    { id: 'u2', email: 'bob@src.example', name: 'Bob', type: 'user' },
    { id: 'u3', email: '', name: 'No Mail', type: 'user' },
  ],
};

/** Opens the main page with the stored wizard state, and the Users tab with the given directory answer. */
async function openUsers(stored: Record<string, string>, directory: (args: Record<string, unknown>) => unknown = () => DIRECTORY): Promise<Session> {
  const session = await openSession(browser);
  session.bridge.on('fetch_source_users', directory);
  await session.page.goto(`${server.origin}/index.html`);
  await session.page.evaluate((entries) => {
    for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
  }, stored);
  await session.page.reload();
  await session.page.getByText('New Migration').waitFor();
  await session.page.click('[data-tab="users"]');
  await session.page.getByTestId('identity-step').waitFor();
  return session;
}

/** Answers every page dialog in turn from the list and records what each one asked. */
function answerDialogs(page: Page, answers: (string | boolean)[]): { type: string; message: string; defaultValue: string }[] {
  const seen: { type: string; message: string; defaultValue: string }[] = [];
  page.on('dialog', (dialog: Dialog) => {
    seen.push({ type: dialog.type(), message: dialog.message(), defaultValue: dialog.defaultValue() });
    const answer = answers.shift();
    // A dialog still open when a test closes its context cannot be answered any more.
    const done = answer === false ? dialog.dismiss() : dialog.accept(typeof answer === 'string' ? answer : undefined);
    done.catch(() => undefined);
  });
  return seen;
}

const sources = (page: Page) => page.getByTestId('identity-row').evaluateAll((rows) => rows.map((r) => r.getAttribute('data-source')));
const destinations = (page: Page) => page.getByTestId('identity-destination').allTextContents();

const M365_TO_IMAP = {
  selectedSource: 'm365',
  selectedDestination: 'imap',
  sourceCredentials: JSON.stringify({ tenant_id: 't', client_id: 'c' }),
  destCredentials: JSON.stringify({ host: 'imap.dst.example', port: '993', username: 'box@dst.example' }),
};

describe('identity map', () => {
  it('lists the directory with the IMAP destination login, and rewrites, edits and removes rows', async () => {
    const { page, context, bridge } = await openUsers({ ...M365_TO_IMAP });
    await expect.poll(() => sources(page)).toEqual(['Alice@src.example', 'bob@src.example', '']);
    expect(bridge.callsOf('fetch_source_users')[0].args).toEqual({ platform: 'm365', sessionToken: 'none', credentials: { tenant_id: 't', client_id: 'c' } });
    expect(await destinations(page)).toEqual(['box@dst.example', 'box@dst.example', 'box@dst.example']);
    expect(await page.getByTestId('identity-counters').textContent()).toBe('Nodes: 3Validated: 3Errors: 0');

    // Auto-Map: a refused answer changes nothing; a domain in mixed case with blanks is trimmed and lowered.
    const dialogs = answerDialogs(page, ['user@new.example', true, '  New.EXAMPLE ', false, true]);
    await page.getByRole('button', { name: 'Auto-Map' }).click();
    await waitUntil(() => dialogs.length === 2, 'the refusal');
    expect(dialogs[0]).toEqual({ type: 'prompt', message: 'Enter the target destination domain for these users (e.g., example.com):', defaultValue: 'dst.example' });
    expect(dialogs[1].type).toBe('alert');
    expect(dialogs[1].message).toContain('is not a domain name');
    expect(await destinations(page)).toEqual(['box@dst.example', 'box@dst.example', 'box@dst.example']);
    await page.getByRole('button', { name: 'Auto-Map' }).click();
    await expect.poll(() => destinations(page)).toEqual(['Alice@new.example', 'bob@new.example', '@new.example']);

    // Edit by keyboard: Enter saves; the status is left as it was.
    await page.getByRole('button', { name: 'Edit bob@src.example' }).click();
    expect(await page.getByLabel('Source account').evaluate((el) => el === document.activeElement)).toBe(true);
    await page.getByLabel('Destination account').fill('robert@new.example');
    await page.getByLabel('Destination account').press('Enter');
    await expect.poll(() => destinations(page)).toEqual(['Alice@new.example', 'robert@new.example', '@new.example']);

    // Remove: Cancel keeps the row, OK removes it.
    await page.getByRole('button', { name: 'Remove #003' }).click();
    await waitUntil(() => dialogs.length === 4, 'the first confirmation');
    expect(dialogs[3]).toMatchObject({ type: 'confirm', message: 'Are you sure you want to remove this entry from the identity map?' });
    expect((await sources(page)).length).toBe(3);
    await page.getByRole('button', { name: 'Remove #003' }).click();
    await expect.poll(() => sources(page)).toEqual(['Alice@src.example', 'bob@src.example']);

    // Search and filter narrow the shown rows; the header box changes hidden rows too.
    await page.getByLabel('Search identity map').fill('ROBERT');
    await expect.poll(() => sources(page)).toEqual(['bob@src.example']);
    await page.getByLabel('Select all identities').uncheck();
    await page.getByLabel('Search identity map').fill('');
    expect(await page.getByRole('checkbox', { name: 'Select Alice@src.example' }).isChecked()).toBe(false);
    await page.getByRole('button', { name: 'teams' }).click();
    await expect.poll(() => sources(page)).toEqual([]);
    await context.close();
  });

  const failures: [string, unknown, string][] = [
    ['an unsuccessful answer', { success: false, message: 'Microsoft Graph API Error: denied', users: null }, 'Microsoft Graph API Error: denied'],
    ['an answer without users or message', { success: true, message: '', users: null }, 'Failed to fetch users from source domain.'],
    ['a rejection', { reject: 'No valid session token provided for Microsoft API.' }, 'No valid session token provided for Microsoft API.'],
  ];
  it.each(failures)('shows %s as the error and holds Next back', async (_name, reply, text) => {
    const { page, context } = await openUsers({ selectedSource: 'm365', selectedDestination: 'gsuite' }, () => reply);
    await page.getByTestId('identity-error').waitFor();
    expect(await page.getByTestId('identity-error-text').textContent()).toBe(text);
    expect(await page.getByRole('button', { name: 'Next' }).isDisabled()).toBe(true);
    await context.close();
  });

  it('makes one row of an IMAP source login and passes the selected rows on with Next', async () => {
    const { page, context } = await openUsers({ selectedSource: 'imap', selectedDestination: 'm365', sourceCredentials: JSON.stringify({ username: '' }) });
    await expect.poll(() => sources(page)).toEqual(['imap_source']);
    expect(await page.getByTestId('identity-status').textContent()).toBe('pending');
    await page.getByRole('button', { name: 'Next' }).click();
    expect(await page.locator('[data-tab][aria-current="page"]').getAttribute('data-tab')).toBe('migration');
    await context.close();
  });
});

describe('CSV import', () => {
  async function upload(page: Page, name: string, text: string) {
    await page.getByRole('button', { name: 'Import CSV' }).click();
    const chooser = page.waitForEvent('filechooser');
    await page.getByRole('dialog').getByRole('button', { name: 'Upload CSV' }).click();
    await (await chooser).setFiles({ name, mimeType: 'text/csv', buffer: Buffer.from(text) });
  }

  it('merges the file into the rows, shows a summary and never shows a password', async () => {
    const { page, context } = await openUsers({ selectedSource: 'm365', selectedDestination: 'imap' });
    await expect.poll(() => sources(page)).toEqual(['Alice@src.example', 'bob@src.example', '']);
    const csv = 'Source,Destination,Password,Host,Port\r\n"ALICE@src.example","alice@dst.example","se,cr""et",imap.src.example,993\r\nnew@src.example,,,,\r\n,nobody@dst.example\r\n';
    await upload(page, 'map.csv', csv);
    await expect.poll(() => page.getByTestId('identity-notice').textContent()).toBe('CSV import: 1 added, 1 updated, 1 skipped.');
    expect(await sources(page)).toEqual(['new@src.example', 'Alice@src.example', 'bob@src.example', '']);
    expect(await destinations(page)).toEqual(['', 'alice@dst.example', '', '']);
    expect(await page.getByText('Key-Active').count()).toBe(1);
    expect(await page.content()).not.toContain('se,cr');
    expect(await page.getByRole('dialog').count()).toBe(0);
    expect(JSON.stringify(await page.evaluate(() => ({ ...localStorage })))).not.toContain('cr"et');
    await context.close();
  });

  it('keeps rows imported while the directory is still loading', async () => {
    let release: () => void = () => undefined;
    const held = new Promise<void>((r) => (release = r));
    const { page, context } = await openUsers({ selectedSource: 'm365', selectedDestination: 'gsuite' }, async () => {
      await held;
      return DIRECTORY;
    });
    await page.getByTestId('identity-loading').waitFor();
    await upload(page, 'early.csv', 'Source,Destination\nearly@src.example,early@dst.example\nbob@src.example,bob@dst.example\n');
    await expect.poll(() => page.getByTestId('identity-notice').textContent()).toBe('CSV import: 2 added, 0 updated, 0 skipped.');
    release();
    await page.getByTestId('identity-loading').waitFor({ state: 'detached' });
    expect(await sources(page)).toEqual(['early@src.example', 'Alice@src.example', 'bob@src.example', '']);
    expect(await destinations(page)).toEqual(['early@dst.example', '', 'bob@dst.example', '']);

    // A refresh begun after the import rebuilds the rows from the directory alone.
    await page.getByRole('button', { name: 'Refresh Identity Map' }).click();
    await expect.poll(() => destinations(page)).toEqual(['', '', '']);
    expect(await sources(page)).toEqual(['Alice@src.example', 'bob@src.example', '']);
    await context.close();
  });

  it('refuses a file it cannot parse, leaving the rows as they were', async () => {
    const { page, context } = await openUsers({ selectedSource: 'm365', selectedDestination: 'gsuite' });
    await expect.poll(() => sources(page)).toHaveLength(3);
    const dialogs = answerDialogs(page, [true]);
    await upload(page, 'broken.csv', 'Source,Destination\n"never closed,x\n');
    await waitUntil(() => dialogs.length === 1, 'the alert');
    expect(dialogs[0]).toMatchObject({ type: 'alert', message: 'Failed to parse CSV. Please ensure it follows the correct format.' });
    expect((await sources(page)).length).toBe(3);
    expect(await page.getByRole('button', { name: 'Import CSV' }).isEnabled()).toBe(true);
    await context.close();
  });

  it('keeps the focus inside the guide, closes it on Escape and saves the template where the user chose', async () => {
    const { page, context, bridge } = await openUsers({ selectedSource: 'm365', selectedDestination: 'gsuite' });
    bridge.on('plugin:dialog|save', () => '/tmp/chosen/identity_map_template.csv');
    bridge.on('save_csv_template', () => null);
    await page.getByRole('button', { name: 'Import CSV' }).click();
    const dialog = page.getByRole('dialog', { name: 'CSV Import Guide' });
    await dialog.waitFor();
    const focusInside = () => dialog.evaluate((el) => el.contains(document.activeElement));
    expect(await focusInside()).toBe(true);
    for (let i = 0; i < 6; i++) {
      await page.keyboard.press(i % 2 ? 'Shift+Tab' : 'Tab');
      expect(await focusInside()).toBe(true);
    }
    await dialog.getByRole('button', { name: 'Download Template' }).click();
    await waitUntil(() => bridge.callsOf('save_csv_template').length === 1, 'the template');
    expect(bridge.callsOf('plugin:dialog|save')[0].args).toEqual({ options: { defaultPath: 'identity_map_template.csv', filters: [{ name: 'CSV', extensions: ['csv'] }] } });
    expect(bridge.callsOf('save_csv_template')[0].args).toEqual({ path: '/tmp/chosen/identity_map_template.csv', content: 'Source,Destination,Password,Host,Port\n' });
    expect(await dialog.count()).toBe(1);

    await page.keyboard.press('Escape');
    expect(await dialog.count()).toBe(0);
    expect(await page.getByRole('button', { name: 'Import CSV' }).evaluate((el) => el === document.activeElement)).toBe(true);

    // A failed save says so; a cancelled dialog says nothing.
    bridge.on('save_csv_template', () => ({ reject: 'Permission denied' }));
    const dialogs = answerDialogs(page, [true]);
    await page.getByRole('button', { name: 'Import CSV' }).click();
    await dialog.getByRole('button', { name: 'Download Template' }).click();
    await waitUntil(() => dialogs.length === 1, 'the alert');
    expect(dialogs[0]).toMatchObject({ type: 'alert', message: 'Failed to download template.' });
    bridge.on('plugin:dialog|save', () => null);
    await dialog.getByRole('button', { name: 'Download Template' }).click();
    await waitUntil(() => bridge.callsOf('plugin:dialog|save').length === 3, 'the third dialog');
    expect(bridge.callsOf('save_csv_template').length).toBe(2);
    await context.close();
  });
});
