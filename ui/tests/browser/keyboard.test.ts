// Keyboard and screen-reader basics of the frame, its dialogs and the screens before the users step;
// and the help manual's content.
import { describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { openSession, type PageServer, screenshot, type Session, useBrowserAndServer, waitUntil } from './harness';

let server: PageServer;
let browser: Browser;
useBrowserAndServer((s, b) => {
  server = s;
  browser = b;
});

async function openMain(stored: Record<string, string>): Promise<Session> {
  const session = await openSession(browser);
  await session.page.goto(`${server.origin}/index.html`);
  await session.page.evaluate((entries) => {
    for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
  }, stored);
  await session.page.reload();
  await session.page.getByText('New Migration').waitFor();
  return session;
}

/** A short description of the focused element, and whether it is inside the open dialog. */
const focused = (page: Page) =>
  page.evaluate(() => {
    const el = document.activeElement as HTMLElement | null;
    const dialog = document.querySelector('[role="dialog"]');
    return {
      name: el ? (el.getAttribute('aria-label') || el.textContent || '').trim() : '',
      inDialog: !!dialog && !!el && dialog.contains(el),
    };
  });

/** Every input, select and switch on the page that has no accessible name. */
const unnamedControls = (page: Page) =>
  page.evaluate(() => {
    const named = (el: Element) => {
      if (el.getAttribute('aria-label')?.trim()) return true;
      const by = el.getAttribute('aria-labelledby');
      if (by && by.split(/\s+/).some((id) => document.getElementById(id)?.textContent?.trim())) return true;
      const label = el.closest('label') ?? (el.id ? document.querySelector(`label[for="${el.id}"]`) : null);
      return !!label?.textContent?.trim();
    };
    return Array.from(document.querySelectorAll('input:not([type="hidden"]), select, textarea, [role="switch"]'))
      .filter((el) => !named(el))
      .map((el) => el.outerHTML.slice(0, 120));
  });

describe('dialogs by keyboard', () => {
  it('keeps Tab inside the about box, closes it with Escape and gives the focus back', async () => {
    const { page, context } = await openMain({});
    await page.getByRole('button', { name: 'Status Information' }).focus();
    await page.keyboard.press('Enter');
    await page.getByRole('dialog').waitFor();
    expect(await focused(page)).toEqual({ name: 'OK', inDialog: true });
    // Blog, website and footer links, the close button and OK: a full round and more stays inside.
    const seen = new Set<string>();
    for (let i = 0; i < 8; i++) {
      await page.keyboard.press('Tab');
      const f = await focused(page);
      expect(f.inDialog).toBe(true);
      seen.add(f.name);
    }
    expect(seen).toEqual(new Set(['Close', 'support@tessaline.example', 'https://www.tessaline.example/blog', 'https://www.tessaline.example', 'www.tessaline.example', 'OK']));
    await page.keyboard.press('Shift+Tab');
    expect((await focused(page)).inDialog).toBe(true);
    await page.keyboard.press('Escape');
    expect(await page.getByRole('dialog').count()).toBe(0);
    expect((await focused(page)).name).toBe('Status Information');
    await context.close();
  });

  it('cancels the close dialog with Escape and runs its buttons from the keyboard', async () => {
    const { page, context, bridge } = await openMain({});
    await page.getByRole('button', { name: 'Close' }).focus();
    await page.keyboard.press('Enter');
    expect(await focused(page)).toEqual({ name: 'Cancel', inDialog: true });
    await page.keyboard.press('Escape');
    expect(await page.getByRole('dialog').count()).toBe(0);
    expect(bridge.callsOf('plugin:window|hide')).toHaveLength(0);

    await page.keyboard.press('Enter');
    await page.keyboard.press('Shift+Tab'); // from Cancel round to the last button
    expect((await focused(page)).name).toBe('Run in Background');
    await page.keyboard.press('Enter');
    await waitUntil(() => bridge.callsOf('plugin:window|hide').length === 1, 'the window to hide');
    await context.close();
  });

  it('shows the about box\'s links side by side without the empty warning row', async () => {
    const { page, context } = await openMain({});
    await page.getByRole('button', { name: 'Status Information' }).click();
    const blog = await page.getByTestId('about-blog').boundingBox();
    const site = await page.getByTestId('about-website').boundingBox();
    const blogLink = await page.getByTestId('about-blog').getByRole('link').boundingBox();
    expect(blog && site && blogLink).toBeTruthy();
    // Each address stays inside its own column.
    expect(blogLink!.x + blogLink!.width).toBeLessThanOrEqual(site!.x);
    expect(await page.getByTestId('about-warning').count()).toBe(0);
    expect(await page.getByRole('dialog').textContent()).not.toContain('Warning:');
    expect(await page.getByTestId('support-link').getAttribute('href')).toBe('mailto:support@tessaline.example');
    await screenshot(page, 'about-box');
    await context.close();
  });
});

describe('screens by keyboard', () => {
  it('names every input, select and switch, on every screen before the users step', async () => {
    const pairs: [string, string][] = [['imap', 'imap'], ['exchange', 'gsuite'], ['notes', 'm365']];
    for (const [source, destination] of pairs) {
      const { page, context } = await openMain({ selectedSource: source, selectedDestination: destination });
      for (const tab of ['settings', 'auth']) {
        await page.click(`[data-tab="${tab}"]`);
        expect(await unnamedControls(page), `${source} → ${destination} on ${tab}`).toEqual([]);
      }
      await page.click('[data-tab="setup"]');
      expect(await unnamedControls(page), 'setup').toEqual([]);
      await context.close();
    }
  });

  it('validates a credentials form on Enter, and opens the help of a side on focus', async () => {
    const { page, context, bridge } = await openMain({ selectedSource: 'imap', selectedDestination: 'm365' });
    bridge.on('validate_credentials', () => ({ success: false, message: 'Client ID and Client Secret are required.' }));
    await page.click('[data-tab="auth"]');
    const dest = page.getByTestId('dest-panel');
    await dest.getByLabel('Directory (Tenant) ID').fill('contoso');
    await dest.getByLabel('Directory (Tenant) ID').press('Enter');
    await waitUntil(() => bridge.callsOf('validate_credentials').length === 1, 'the validation');
    expect(bridge.callsOf('validate_credentials')[0].args).toEqual({ platform: 'm365', credentials: { tenant_id: 'contoso' } });
    await expect.poll(() => dest.getByTestId('dest-error').textContent()).toBe('Client ID and Client Secret are required.');

    await dest.getByRole('button', { name: 'Destination authentication guide' }).focus();
    await dest.getByText('Requires Client ID/Secret with Application Permissions granted.').waitFor();
    await page.keyboard.press('Tab');
    expect((await focused(page)).name).toBe('Guide to Login');
    await page.keyboard.press('Escape');
    expect(await dest.getByText('Authentication Guide', { exact: true }).count()).toBe(0);
    await context.close();
  });

  it('draws the keyboard focus of a workload check box', async () => {
    const { page, context } = await openMain({ selectedSource: 'imap', selectedDestination: 'imap' });
    await page.click('[data-tab="settings"]');
    const option = page.locator('[data-testid^="option-"]').first();
    await option.locator('input').focus();
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Tab');
    const outline = await option.locator('input + span').evaluate((el) => getComputedStyle(el).outlineStyle);
    expect(outline).toBe('solid');
    await context.close();
  });
});

describe('help manual', () => {
  it('shows the guides of the chosen platforms, copies a badge, and starts again on Prerequisites', async () => {
    const { page, context } = await openMain({ selectedSource: 'imap', selectedDestination: 'onedrive' });
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.origin });
    await page.getByTestId('help-button').focus();
    await page.keyboard.press('Enter');
    const manual = page.getByTestId('manual');
    await expect.poll(() => page.getByTestId('manual-content').textContent()).toContain('Prerequisite');

    await manual.getByRole('button', { name: '• Source' }).click();
    expect(await page.getByTestId('manual-guide').textContent()).toContain('Generic IMAP Server');
    await manual.getByRole('button', { name: '• Destination' }).click();
    const guide = page.getByTestId('manual-guide');
    expect(await guide.textContent()).toContain('OneDrive for Business');
    expect(await guide.textContent()).toContain('Limitation');
    await guide.getByRole('button', { name: 'Copy " * : < > ? / \\ |' }).click();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe('" * : < > ? / \\ |');
    expect(await manual.isVisible()).toBe(true);
    await screenshot(page, 'manual-destination-guide');

    // The group header opens the source guide from another tab, and only toggles from a setup tab.
    await manual.getByRole('button', { name: 'Users' }).click();
    await manual.getByRole('button', { name: 'Setup Protocol' }).click();
    expect(await page.getByTestId('manual-guide').textContent()).toContain('Generic IMAP Server');
    expect(await manual.getByRole('button', { name: '• Source' }).count()).toBe(0);
    await manual.getByRole('button', { name: 'Setup Protocol' }).click();
    expect(await manual.getByRole('button', { name: '• Source' }).count()).toBe(1);

    await page.keyboard.press('Escape');
    expect(await manual.count()).toBe(0);
    await page.keyboard.press('Enter');
    await expect.poll(() => page.getByTestId('manual-content').textContent()).toContain('Please ensure that the following requirements');
    await context.close();
  });
});
