import { describe, expect, it } from 'vitest';
import type { Browser, Dialog, Page } from 'playwright-core';
import { openSession, type PageServer, type Session, useBrowserAndServer, waitUntil } from './harness';
import { applyPairRules, defaultAdvancedOptions, defaultWorkloads } from '../../src/data/workloads';
import { workloadsFor } from '../../src/data/platforms';

let server: PageServer;
let browser: Browser;
useBrowserAndServer((s, b) => {
  server = s;
  browser = b;
});

const HEADER = 'Timestamp,UserSource,ItemID,FileName,Status,RetryCount,ErrorMessage';
const stamp = (ms: number) => new Date(ms).toISOString().replace('Z', '+00:00');

interface Run extends Session {
  dialogs: { type: string; message: string }[];
  emit(event: string, payload: unknown): Promise<void>;
}

/**
 * Opens the main page with the stored state. Commands every run needs answer by default: both
 * sessions are valid, a start is accepted, and the report holds the rows set in `report.rows`.
 */
async function openMain(stored: Record<string, string>, report: { rows: string[] } = { rows: [] }): Promise<Run> {
  const session = await openSession(browser);
  const { page, bridge } = session;
  bridge
    .on('check_token_validity', () => true)
    .on('start_migration', () => null)
    .on('export_audit_report', () => [HEADER, ...report.rows, ''].join('\n'))
    .on('plugin:dialog|save', () => '/tmp/reports/chosen.csv')
    .on('save_report_to_path', () => true);
  const dialogs: { type: string; message: string }[] = [];
  page.on('dialog', (dialog: Dialog) => {
    dialogs.push({ type: dialog.type(), message: dialog.message() });
    // A dialog still open when a test closes its context cannot be answered any more.
    dialog.accept(dialog.type() === 'prompt' ? 'dest.example' : undefined).catch(() => undefined);
  });
  await page.goto(`${server.origin}/index.html`);
  await page.evaluate((entries) => {
    for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
  }, stored);
  await page.reload();
  await page.getByText('New Migration').waitFor();
  const emit = (event: string, payload: unknown) =>
    page.evaluate(([e, p]) => (window as unknown as { __fakeEmit: (e: string, p: unknown) => void }).__fakeEmit(e as string, p), [event, payload] as const);
  return { ...session, dialogs, emit };
}

const tab = (page: Page, id: string) => page.click(`[data-tab="${id}"]`);
const text = (page: Page, testId: string) => page.getByTestId(testId).textContent();

/** From the Users tab (rows built from the stored forms) through Next to a verified run step. */
async function toVerifiedRunStep(page: Page) {
  await tab(page, 'users');
  await page.getByTestId('identity-row').first().waitFor();
  await page.getByRole('button', { name: 'Next' }).click();
  await verify(page);
}

async function verify(page: Page) {
  await page.getByTestId('run-step').waitFor();
  expect(await page.getByTestId('start-migration').isDisabled()).toBe(true);
  await page.getByTestId('health-check').click();
  await expect.poll(() => page.getByTestId('start-migration').isEnabled(), { timeout: 8000 }).toBe(true);
}

const IMAP_PAIR = {
  selectedSource: 'imap',
  selectedDestination: 'imap',
  sourceCredentials: JSON.stringify({ host: 'imap.src.example', port: '993', username: 'a@src.example' }),
  destCredentials: JSON.stringify({ host: 'imap.dst.example', port: '993', username: 'box@dst.example' }),
};

describe('migration run', () => {
  it('sends everything the wizard gathered to start_migration, follows the events and ends in success', async () => {
    const report = { rows: [] as string[] };
    const { page, context, bridge, dialogs, emit } = await openMain({ selectedSource: 'imap', selectedDestination: 'm365' }, report);
    bridge.on('validate_credentials', ({ platform }) => ({ success: true, message: 'ok', session_token: `${platform}_session` }));

    await tab(page, 'settings');
    await page.getByRole('button', { name: 'Next' }).click();
    const source = page.getByTestId('source-panel');
    await source.getByTestId('field-imap_provider').selectOption('imap.gmail.com');
    await source.getByTestId('field-username').fill('owner@gmail.test');
    await source.getByTestId('field-password').fill('app-password');
    await source.getByTestId('source-validate').click();
    await source.getByTestId('source-connected').waitFor();
    const dest = page.getByTestId('dest-panel');
    await dest.getByTestId('field-tenant_id').fill('tenant-1');
    await dest.getByTestId('field-client_id').fill('client-1');
    await dest.getByTestId('field-client_secret').fill('secret-1');
    await dest.getByTestId('dest-validate').click();
    await dest.getByTestId('dest-connected').waitFor();
    await page.getByRole('button', { name: 'Next' }).click();

    await page.getByTestId('identity-row').first().waitFor();
    await page.getByRole('button', { name: 'Auto-Map' }).click();
    await expect.poll(() => page.getByTestId('identity-destination').allTextContents()).toEqual(['owner@dest.example']);
    await page.getByRole('button', { name: 'Next' }).click();

    await verify(page);
    expect(bridge.callsOf('check_token_validity').map((c) => c.args)).toEqual([
      { platform: 'imap', sessionToken: 'imap_session' },
      { platform: 'm365', sessionToken: 'm365_session' },
    ]);
    await page.getByLabel('Run Pre-flight Scan Only').check();
    const startedAt = Date.now();
    await page.getByTestId('start-migration').click();
    await waitUntil(() => bridge.callsOf('start_migration').length === 1, 'start_migration');

    const args = bridge.callsOf('start_migration')[0].args;
    const id = args.migrationId as string;
    expect(id).toMatch(/^mig_\d+$/);
    expect(args).toEqual({
      migrationId: id,
      source: 'imap',
      destination: 'm365',
      sourceCreds: {
        imap_provider: 'imap.gmail.com', host: 'imap.gmail.com', port: '993', use_ssl: 'true',
        username: 'owner@gmail.test', password: 'app-password', access_token: 'imap_session',
      },
      destCreds: { tenant_id: 'tenant-1', client_id: 'client-1', client_secret: 'secret-1', access_token: 'm365_session' },
      workloads: applyPairRules(defaultWorkloads(), workloadsFor('imap', 'm365'), 'm365'),
      advancedOptions: defaultAdvancedOptions(),
      mappedUsers: [{ id: expect.any(String), source: 'owner@gmail.test', destination: 'owner@dest.example', type: 'user', status: 'ready', selected: true }],
      auditMode: true,
    });
    expect(await page.evaluate(() => localStorage.getItem('migrationId'))).toBe(id);
    expect(JSON.parse((await page.evaluate(() => localStorage.getItem('recentMigrations')))!)).toEqual([
      { id, source: 'imap', destination: 'm365', date: expect.any(String), status: 'running', progress: 0 },
    ]);

    // Events drive the ring, the tiles, the figures and the log.
    await expect.poll(() => text(page, 'run-headline')).toBe('Piping Data Stream');
    expect(await text(page, 'user-progress')).toContain('Opening Piped Workers...');
    expect(await text(page, 'figure-workers-value')).toBe('1');
    await emit('migration-log', 'Connecting to IMAP imap.gmail.com:993 for owner@gmail.test...');
    await emit('migration-progress', { progress: 40, status: 'running', user: 'owner@gmail.test', user_progress: 40 });
    await emit('migration-progress', { progress: 100, status: 'running', user: 'owner@gmail.test', user_progress: 100 });
    await emit('migration-log', 'ERROR in folder Drafts');
    await expect.poll(() => text(page, 'progress-value')).toBe('100%');
    // 100 % is not the end: only the "completed" status is.
    expect(await text(page, 'run-headline')).toBe('Piping Data Stream');
    expect(await page.getByTestId('user-tile').allTextContents()).toEqual(['owner@gmail.test100%']);
    expect(Number(await text(page, 'figure-rate-value'))).toBeGreaterThan(0);

    await page.getByRole('button', { name: 'View Engine Logs' }).click();
    const log = page.getByRole('dialog', { name: 'Bitstream Trace Logs' });
    const lines = await log.getByTestId('log-line').allTextContents();
    expect(lines.map((l) => l.replace(/^\d+\[[^\]]+\] /, ''))).toEqual([
      'Starting enterprise migration engine...',
      'Connecting to IMAP imap.gmail.com:993 for owner@gmail.test...',
      'ERROR in folder Drafts',
    ]);
    expect(await log.getByTestId('log-line').last().getAttribute('class')).toContain('text-red-400');
    await page.keyboard.press('Escape');
    expect(await log.count()).toBe(0);

    report.rows = [`${stamp(startedAt - 3_600_000)},owner@gmail.test,0,old.eml,Failed,3,an earlier start`, `${stamp(Date.now())},owner@gmail.test,1,m.eml,Audit Success (Dry Run),0,`];
    await emit('migration-progress', { progress: 100, status: 'completed', user: 'All', user_progress: 100 });
    await expect.poll(() => text(page, 'run-headline')).toBe('Migration Success');
    expect(await page.getByTestId('celebration').count()).toBe(1);
    expect(await text(page, 'run-outcome')).toContain('1 scanned · 0 skipped · 0 failed');
    expect(await text(page, 'figure-share-value')).toBe('100');
    expect(JSON.parse((await page.evaluate(() => localStorage.getItem('recentMigrations')))!)[0]).toMatchObject({ id, status: 'completed', progress: 100, failed: 0 });

    // The report goes where the user chose.
    await page.getByRole('button', { name: 'Download Report' }).click();
    await waitUntil(() => dialogs.some((d) => d.message === 'Audit Report exported successfully.'), 'the confirmation');
    expect(bridge.callsOf('plugin:dialog|save').at(-1)!.args).toEqual({ options: { defaultPath: expect.stringMatching(/^audit_report_\d+\.csv$/), filters: [{ name: 'CSV', extensions: ['csv'] }] } });
    expect(bridge.callsOf('export_audit_report').at(-1)!.args).toEqual({ migrationId: id });
    expect(bridge.callsOf('save_report_to_path')[0].args).toEqual({ path: '/tmp/reports/chosen.csv', content: expect.stringContaining('m.eml,Audit Success (Dry Run)') });

    // A cancelled save dialog says nothing and exports nothing.
    bridge.on('plugin:dialog|save', () => null);
    await page.getByRole('button', { name: 'Download Report' }).click();
    await waitUntil(() => bridge.callsOf('plugin:dialog|save').length === 2, 'the second dialog');
    expect(bridge.callsOf('save_report_to_path').length).toBe(1);
    expect(dialogs.filter((d) => d.type === 'alert').length).toBe(1);

    // A new migration starts without an id and without the celebration.
    await page.getByRole('button', { name: 'New Migration' }).click();
    await page.getByTestId('platform-step').waitFor();
    expect(await page.evaluate(() => localStorage.getItem('migrationId'))).toBeNull();
    expect(await page.getByTestId('celebration').count()).toBe(0);
    await context.close();
  });

  it('says how the run ended when items failed, also after the tab was left during the run', async () => {
    const report = { rows: [] as string[] };
    const { page, context, bridge, emit } = await openMain({ ...IMAP_PAIR, migrationId: 'mig_again' }, report);
    await toVerifiedRunStep(page);
    const startedAt = Date.now();
    await page.getByTestId('start-migration').click();
    await waitUntil(() => bridge.callsOf('start_migration').length === 1, 'start_migration');
    expect(bridge.callsOf('start_migration')[0].args).toMatchObject({ migrationId: 'mig_again', auditMode: false, mappedUsers: [{ source: 'a@src.example', destination: 'box@dst.example' }] });
    await emit('migration-progress', { progress: 25, status: 'running', user: 'a@src.example', user_progress: 25 });

    // Away and back: the run is still followed, and the Recent list shows it as running.
    await tab(page, 'recent');
    await emit('migration-progress', { progress: 50, status: 'running', user: 'a@src.example', user_progress: 50 });
    const entry = page.getByTestId('recent-entry');
    expect(await entry.getByTestId('recent-status').textContent()).toBe('running');
    await entry.click();
    await expect.poll(() => text(page, 'progress-value')).toBe('50%');
    expect(await text(page, 'run-headline')).toBe('Piping Data Stream');

    const now = Date.now();
    report.rows = [
      `${stamp(startedAt - 1000)},a@src.example,0,earlier.eml,Success,0,`,
      `${stamp(now)},a@src.example,1,a.eml,Success,0,`,
      `${stamp(now)},a@src.example,2,b.eml,Skipped (Duplicate),0,`,
      `${stamp(now)},a@src.example,3,c.eml,Failed,3,IMAP Login Failed`,
      `${stamp(now)},a@src.example,4,d.eml,Failed,3,IMAP Login Failed`,
    ];
    await emit('migration-log', 'IMAP Fetch Failed for a@src.example');
    await emit('migration-progress', { progress: 100, status: 'completed', user: 'All', user_progress: 100 });
    await expect.poll(() => text(page, 'run-headline')).toBe('Migration Finished');
    expect(await text(page, 'run-outcome')).toContain('1 transferred · 1 skipped · 2 failed');
    expect(await text(page, 'listing-failures')).toContain('One read of the source failed');
    expect(await page.getByTestId('celebration').count()).toBe(0);
    expect(await text(page, 'figure-share-value')).toBe('50');
    expect(bridge.callsOf('export_audit_report')[0].args).toEqual({ migrationId: 'mig_again' });

    // Later events are not shown; the Recent list tells that items failed.
    await emit('migration-progress', { progress: 10, status: 'running', user: 'a@src.example', user_progress: 10 });
    expect(await text(page, 'progress-value')).toBe('100%');
    await tab(page, 'recent');
    expect(await entry.getByTestId('recent-status').textContent()).toBe('finished');
    expect(await entry.textContent()).toContain('2 failed items');
    await context.close();
  });

  it('refuses to start without mapped users, with a user lacking a destination, or while its run goes on', async () => {
    const { page, context, bridge, dialogs, emit } = await openMain({ ...IMAP_PAIR, selectedDestination: 'm365' });
    // No mapped users: the Users tab was never passed.
    await tab(page, 'migration');
    await verify(page);
    await page.getByTestId('start-migration').click();
    expect(await text(page, 'start-refusal')).toMatch(/No user is mapped/);

    // A mapped user without a destination.
    await toVerifiedRunStep(page);
    await page.getByTestId('start-migration').click();
    expect(await text(page, 'start-refusal')).toMatch(/missing for a@src\.example/);
    expect(bridge.callsOf('start_migration')).toEqual([]);

    // A start the engine refuses: an [ERROR] line, a message box and a failed recent entry.
    bridge.on('start_migration', () => ({ reject: 'invalid args `mappedUsers` for command `start_migration`: missing field `status`' }));
    await tab(page, 'users');
    await page.getByRole('button', { name: 'Auto-Map' }).click();
    await expect.poll(() => page.getByTestId('identity-destination').allTextContents()).toEqual(['a@dest.example']);
    await page.getByRole('button', { name: 'Next' }).click();
    await verify(page);
    await page.getByTestId('start-migration').click();
    await waitUntil(() => dialogs.some((d) => d.type === 'alert' && d.message.startsWith('invalid args')), 'the message box');
    expect(await text(page, 'run-headline')).toBe('Ready for Deployment');
    expect(JSON.parse((await page.evaluate(() => localStorage.getItem('recentMigrations')))!)[0].status).toBe('failed');
    await page.getByRole('button', { name: 'View Engine Logs' }).click();
    expect(await page.getByTestId('log-line').last().textContent()).toContain('[ERROR] invalid args `mappedUsers`');
    await page.keyboard.press('Escape');

    // Started again, the run goes on; a new migration cannot start until it has completed.
    bridge.on('start_migration', () => null);
    await page.getByTestId('start-migration').click();
    await expect.poll(() => text(page, 'run-headline')).toBe('Piping Data Stream');
    await tab(page, 'recent');
    await page.getByRole('button', { name: 'New Migration' }).click();
    await tab(page, 'migration');
    await verify(page);
    await page.getByTestId('start-migration').click();
    expect(await text(page, 'start-refusal')).toMatch(/still running \(mig_\d+\)/);
    expect(bridge.callsOf('start_migration').length).toBe(2);

    await emit('migration-progress', { progress: 100, status: 'completed', user: 'All', user_progress: 100 });
    await tab(page, 'recent');
    await tab(page, 'migration');
    await verify(page);
    await page.getByTestId('start-migration').click();
    await waitUntil(() => bridge.callsOf('start_migration').length === 3, 'the new start');
    await context.close();
  });

  it('reports a failed health check and keeps Start disabled until one passes', async () => {
    const { page, context, bridge } = await openMain(IMAP_PAIR);
    bridge.on('check_token_validity', ({ platform }) => (platform === 'imap' ? { reject: 'No active session token for platform' } : true));
    await tab(page, 'migration');
    await page.getByTestId('health-check').click();
    await expect.poll(() => text(page, 'check-message')).toBe('Check Failed: No active session token for platform');
    expect(await page.getByTestId('check-message').getAttribute('class')).toContain('text-red-600');
    expect(bridge.callsOf('check_token_validity').length).toBe(1);
    expect(await page.getByTestId('start-migration').isDisabled()).toBe(true);
    expect(await text(page, 'health-check')).toBe('Run Health Check');
    // Help shown on hover is reachable by focus too.
    await page.getByTestId('health-check').focus();
    expect(await page.getByRole('tooltip').filter({ hasText: 'Quick Ping:' }).isVisible()).toBe(true);
    await context.close();
  });
});

describe('recent migrations', () => {
  const entry = (id: string, status: string, progress?: number) => ({ id, source: 'imap', destination: 'm365', date: '2026-12-01T10:00:00.000Z', status, ...(progress === undefined ? {} : { progress }) });

  it('lists the stored entries, shows "running" as paused, and reopens one with its id and platforms', async () => {
    const stored = [entry('mig_a', 'running', 37.6), entry('mig_b', 'completed', 100), { ...entry('mig_c', 'failed'), source: 'Unknown' }];
    const { page, context, bridge, dialogs } = await openMain({ recentMigrations: JSON.stringify(stored), selectedSource: 'gsuite', selectedDestination: 'gsuite' });
    const cards = page.getByTestId('recent-entry');
    expect(await cards.evaluateAll((els) => els.map((e) => e.getAttribute('data-id')))).toEqual(['mig_a', 'mig_b', 'mig_c']);
    expect(await cards.getByTestId('recent-status').allTextContents()).toEqual(['paused', 'completed', 'failed']);
    expect(await cards.getByTestId('recent-progress').allTextContents()).toEqual(['38%', '100%', '0%']);
    expect(await cards.first().getByTestId('recent-bar').evaluate((el) => (el as HTMLElement).style.width)).toBe('37.6%');
    expect(JSON.parse((await page.evaluate(() => localStorage.getItem('recentMigrations')))!)[0].status).toBe('running');

    await cards.nth(2).click();
    await page.getByTestId('run-step').waitFor();
    expect(await page.evaluate(() => [localStorage.getItem('migrationId'), localStorage.getItem('selectedSource'), localStorage.getItem('selectedDestination')])).toEqual(['mig_c', 'Unknown', 'm365']);
    expect(await page.locator('[data-tab="users"]').count()).toBe(0);
    // Its report can be saved before any new start.
    await page.getByRole('button', { name: 'Download Report' }).click();
    await waitUntil(() => dialogs.some((d) => d.message === 'Audit Report exported successfully.'), 'the report');
    expect(bridge.callsOf('export_audit_report')[0].args).toEqual({ migrationId: 'mig_c' });
    await context.close();
  });

  it.each([['absent', undefined], ['empty', '[]'], ['not JSON', '{broken']])('shows the empty frame for a list that is %s', async (_name, value) => {
    const { page, context } = await openMain(value === undefined ? {} : { recentMigrations: value });
    await page.getByTestId('recent-empty').waitFor();
    expect(await page.getByTestId('recent-empty').textContent()).toContain('No recent migrations found');
    await context.close();
  });
});
