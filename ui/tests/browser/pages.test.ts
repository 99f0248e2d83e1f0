import { describe, expect, it } from 'vitest';
import type { Browser } from 'playwright-core';
import { cspViolations, openSession, type PageServer, useBrowserAndServer, waitUntil } from './harness';

let server: PageServer;
let browser: Browser;
useBrowserAndServer((s, b) => {
  server = s;
  browser = b;
});

describe('main page', () => {
  it('loads under the policy without a violation, and the policy is in force', async () => {
    const { page, context, consoleErrors } = await openSession(browser);
    const response = await page.goto(`${server.origin}/index.html`);
    expect(response?.headers()['content-security-policy']).toContain("script-src 'self' 'sha256-");
    await page.getByText('New Migration').waitFor();
    // Open every screen once so lazily drawn parts load under the policy too.
    for (const tab of ['setup', 'settings', 'auth', 'users', 'migration', 'recent']) await page.click(`[data-tab="${tab}"]`);
    await page.click('[data-tab="settings"]');
    await page.getByTestId('policy-scheduleEnabled').click();
    expect(await cspViolations(page)).toEqual([]);
    expect(consoleErrors.filter((e) => /Content Security Policy/i.test(e))).toEqual([]);
    expect(consoleErrors).toEqual([]);

    // An inline script is refused, so the page really runs under the policy.
    const ran = await page.evaluate(() => {
      const s = document.createElement('script');
      s.textContent = 'window.__inlineRan = true';
      document.head.append(s);
      return (window as unknown as { __inlineRan?: boolean }).__inlineRan ?? false;
    });
    expect(ran).toBe(false);
    await expect.poll(() => cspViolations(page)).toEqual([expect.stringContaining('script-src')]);
    await context.close();
  });
});

describe('splash page', () => {
  it('loads under the policy and asks for the main window exactly once, at 3000 ms', async () => {
    const { page, context, bridge, consoleErrors } = await openSession(browser);
    // Time stands still until the test moves it.
    const start = new Date('2024-01-01T09:00:00Z');
    await page.clock.install({ time: start });
    await page.clock.pauseAt(start);
    const response = await page.goto(`${server.origin}/splash.html`);
    expect(response?.headers()['content-security-policy']).toMatch(/style-src [^;]*'nonce-\d+'/);
    await page.locator('img[alt="splash"]').waitFor();
    expect(await page.evaluate(() => document.body.getBoundingClientRect().width)).toBe(470);

    await page.clock.runFor(2999);
    await page.evaluate(() => 0);
    expect(bridge.callsOf('open_main_from_splash')).toHaveLength(0);

    await page.clock.runFor(1);
    await waitUntil(() => bridge.callsOf('open_main_from_splash').length === 1, 'the splash call');
    expect(bridge.callsOf('open_main_from_splash')[0].args).toEqual({});

    await page.clock.runFor(60_000);
    await page.evaluate(() => 0);
    expect(bridge.callsOf('open_main_from_splash')).toHaveLength(1);
    expect(bridge.calls).toHaveLength(1);
    expect(await cspViolations(page)).toEqual([]);
    expect(consoleErrors).toEqual([]);
    await context.close();
  });

  it('writes a refused switch to the console and stays', async () => {
    const { page, context, bridge, consoleErrors } = await openSession(browser);
    bridge.on('open_main_from_splash', () => ({ reject: 'window main not found' }));
    await page.clock.install();
    await page.goto(`${server.origin}/splash.html`);
    await page.clock.runFor(3000);
    await waitUntil(() => consoleErrors.some((e) => e.includes('Routing error:')), 'the routing error');
    expect(consoleErrors.join('\n')).toContain('window main not found');
    expect(await page.locator('img[alt="splash"]').isVisible()).toBe(true);
    await context.close();
  });
});
