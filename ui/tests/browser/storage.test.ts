import { expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { localStorageDump, openSession, type PageServer, useBrowserAndServer } from './harness';

let server: PageServer;
let browser: Browser;
useBrowserAndServer((s, b) => {
  server = s;
  browser = b;
});

// Every secret in this test carries the marker, so one scan of local storage finds any leak.
const MARK = 'SECRET';

async function expectNoSecretStored(page: Page) {
  const stored = await localStorageDump(page);
  for (const [key, value] of Object.entries(stored)) expect(`${key}=${value}`).not.toContain(MARK);
  return stored;
}

it('never lets a password, client secret or token reach local storage, also after a reload and from legacy keys', async () => {
  const { page, context, bridge } = await openSession(browser);
  bridge.on('validate_credentials', ({ platform }) => ({ success: true, message: `${platform} ok`, session_token: `${platform}-session-${MARK}` }));

  // An earlier version left secrets in local storage.
  await page.goto(`${server.origin}/index.html`);
  await page.evaluate((mark) => {
    localStorage.setItem('sourceSessionToken', `legacy-session-${mark}`);
    localStorage.setItem('tessaline_oauth_dest_onedrive', JSON.stringify({ access_token: `at-${mark}`, refresh_token: `rt-${mark}` }));
    localStorage.setItem('tessaline_trad_auth_source_imap', JSON.stringify({ credentials: { password: `pw-${mark}` } }));
    localStorage.setItem('destCredentials', JSON.stringify({ tenant_id: 't', client_secret: `cs-${mark}`, browser_token: `bt-${mark}` }));
    localStorage.setItem('selectedSource', 'imap');
    localStorage.setItem('selectedDestination', 'm365');
  }, MARK);
  await page.reload();
  await page.getByText('New Migration').waitFor();
  const moved = await expectNoSecretStored(page);
  expect(JSON.parse(moved.destCredentials)).toEqual({ tenant_id: 't' });
  expect(moved.selectedDestination).toBe('m365');

  // Secrets typed and returned in this run.
  await page.click('[data-tab="auth"]');
  const source = page.getByTestId('source-panel');
  // The legacy validation record is in use for this run of the page.
  await source.getByTestId('source-connected').waitFor();
  expect(await source.getByTestId('source-success').textContent()).toBe('Restored connection');
  await source.getByRole('button', { name: 'Sign Out' }).click();
  await source.getByTestId('field-imap_provider').selectOption('custom');
  await source.getByTestId('field-host').fill('mail.example.org');
  await source.getByTestId('field-port').fill('993');
  await source.getByTestId('field-username').fill('admin@example.org');
  await source.getByTestId('field-password').fill(`typed-${MARK}`);
  await source.getByTestId('source-validate').click();
  await page.getByTestId('source-success').waitFor();

  const dest = page.getByTestId('dest-panel');
  await dest.getByTestId('field-tenant_id').fill('tenant');
  await dest.getByTestId('field-client_id').fill('client');
  await dest.getByTestId('field-client_secret').fill(`client-${MARK}`);
  await dest.getByTestId('dest-validate').click();
  await page.getByTestId('dest-success').waitFor();
  await expectNoSecretStored(page);

  await page.getByRole('button', { name: 'Next' }).click();
  const stored = await expectNoSecretStored(page);
  expect(JSON.parse(stored.sourceCredentials)).toEqual({ imap_provider: 'custom', host: 'mail.example.org', port: '993', username: 'admin@example.org' });
  expect(JSON.parse(stored.destCredentials)).toEqual({ tenant_id: 'tenant', client_id: 'client' });

  // The validation was made with the secrets: they lived in the page's memory.
  const sent = bridge.callsOf('validate_credentials').map((c) => c.args.credentials as Record<string, string>);
  expect(sent[0].password).toBe(`typed-${MARK}`);
  expect(sent[1].client_secret).toBe(`client-${MARK}`);

  await page.reload();
  await page.getByText('New Migration').waitFor();
  await expectNoSecretStored(page);
  // Validation records lived in memory only: after the reload both sides start empty again.
  await page.click('[data-tab="auth"]');
  await page.getByTestId('source-form').waitFor();
  await page.getByTestId('dest-form').waitFor();
  expect(await page.getByTestId('source-connected').count()).toBe(0);
  await context.close();
});
