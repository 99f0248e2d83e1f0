// Browser-test rig: serves the built pages with the program's content-security policy, starts Debian's
// Chromium through playwright-core, and replaces the program's bridge with a scripted fake.
import { createHash, randomBytes } from 'node:crypto';
import { mkdirSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { dirname, extname, join, relative, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll } from 'vitest';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';

const UI_DIR = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
export const DIST_DIR = join(UI_DIR, 'dist');
export const ARTIFACT_DIR = process.env.PLUMEROUTE_UI_ARTIFACTS || join(UI_DIR, 'test-results', 'screenshots');

/** The placeholder the shell stamps with a fresh nonce in every style element of a page. */
export const STYLE_NONCE_PLACEHOLDER = '__PLUMEROUTE_STYLE_NONCE__';

// The program's policy for every page, before the per-page script hashes and nonces are added.
export const BASE_POLICY: [string, string[]][] = [
  ['default-src', ["'self'"]],
  ['img-src', ["'self'", 'asset:', 'https://*']],
  ['style-src', ["'self'", "'unsafe-inline'", 'https://fonts.googleapis.com']],
  ['font-src', ["'self'", 'https://fonts.gstatic.com']],
  ['connect-src', ["'self'", 'ipc:', 'http://localhost:*', 'http://127.0.0.1:*']],
  ['script-src', ["'self'"]],
];

const TYPES: Record<string, string> = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.json': 'application/json',
};

function listFiles(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? listFiles(path) : [path];
  });
}

/** "sha256-" and the Base64 digest of every script of the build, in path order. */
function scriptHashes(): string[] {
  return listFiles(DIST_DIR)
    .map((path) => '/' + relative(DIST_DIR, path).split(sep).join('/'))
    .filter((path) => path.endsWith('.js'))
    .sort()
    .map((path) => `'sha256-${createHash('sha256').update(readFileSync(join(DIST_DIR, path))).digest('base64')}'`);
}

function pageResponse(text: string): { body: string; policy: string } {
  const directives = new Map(BASE_POLICY.map(([name, sources]) => [name, [...sources]]));
  const styleNonces: string[] = [];
  const body = text.split(STYLE_NONCE_PLACEHOLDER).reduce((out, part, i) => {
    if (i === 0) return part;
    const nonce = randomBytes(8).readBigUInt64BE().toString();
    styleNonces.push(nonce);
    return out + nonce + part;
  });
  const script = directives.get('script-src')!;
  script.push(...scriptHashes());
  if (styleNonces.length) directives.get('style-src')!.push(...styleNonces.map((n) => `'nonce-${n}'`));
  const policy = [...directives].map(([name, sources]) => `${name} ${sources.join(' ')}`).join('; ');
  return { body, policy };
}

export interface PageServer {
  origin: string;
  close(): Promise<void>;
}

export async function startPageServer(): Promise<PageServer> {
  const server: Server = createServer((req, res) => {
    let path = decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname);
    if (path.endsWith('/') && path.length > 1) path = path.slice(0, -1);
    if (path === '/' || path === '') path = '/index.html';
    const candidates = [path, `${path}.html`, `${path}/index.html`, '/index.html'];
    const file = candidates.map((p) => join(DIST_DIR, p)).find((p) => p.startsWith(DIST_DIR + sep) && statSync(p, { throwIfNoEntry: false })?.isFile());
    if (!file) {
      res.writeHead(404).end();
      return;
    }
    const type = TYPES[extname(file)] ?? 'application/octet-stream';
    if (type === 'text/html') {
      const { body, policy } = pageResponse(readFileSync(file, 'utf8'));
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Content-Security-Policy': policy, 'Cache-Control': 'no-store' });
      res.end(body);
    } else {
      res.writeHead(200, { 'Content-Type': type, 'Cache-Control': 'no-store' });
      res.end(readFileSync(file));
    }
  });
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', done));
  const { port } = server.address() as AddressInfo;
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise((done) => server.close(() => done())),
  };
}

/** Chromium from Debian, headless, with a fresh profile that playwright creates and removes. */
export async function launchBrowser(): Promise<Browser> {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync',
    ],
  });
}

/**
 * One page server and one browser for a whole test file: started before its first test and
 * closed after its last. The setter hands both to the file's own variables.
 */
export function useBrowserAndServer(set: (server: PageServer, browser: Browser) => void): void {
  let server: PageServer | undefined;
  let browser: Browser | undefined;
  beforeAll(async () => {
    server = await startPageServer();
    browser = await launchBrowser();
    set(server, browser);
  });
  afterAll(async () => {
    await browser?.close();
    await server?.close();
  });
}

export interface BridgeCall {
  cmd: string;
  args: Record<string, unknown>;
}

/** What a scripted command answers: a value to resolve with, or { reject: text }. */
export type Reply = unknown | { reject: string };
export type Handler = (args: Record<string, unknown>) => Reply | Promise<Reply>;

const BRIDGE_SCRIPT = `(() => {
  const listeners = new Map();
  let nextId = 0;
  const invoke = (cmd, args) =>
    window.__fakeBridgeCall(cmd, args === undefined ? {} : args).then((r) => {
      if (r.ok) return r.value;
      throw r.error;
    });
  window.__PLUMEROUTE_IPC__ = {
    invoke,
    listen: (event, handler) => {
      const id = ++nextId;
      listeners.set(id, { event, handler });
      return Promise.resolve(id);
    },
    unlisten: (id) => {
      listeners.delete(id);
      return Promise.resolve();
    },
  };
  window.__PLUMEROUTE__ = { core: { invoke }, config: {} };
  window.__fakeEmit = (event, payload) => {
    for (const l of listeners.values()) if (l.event === event) l.handler(payload);
  };
  window.__cspViolations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__cspViolations.push(e.violatedDirective + ' ' + e.blockedURI);
  });
})();`;

/** A scripted stand-in for the program: records every call and answers from per-command handlers. */
export class FakeBridge {
  readonly calls: BridgeCall[] = [];
  private readonly handlers = new Map<string, Handler>();

  constructor() {
    // Shell services answer null by default, as the program does for commands without a result.
    for (const cmd of ['plugin:window|minimize', 'plugin:window|toggle_maximize', 'plugin:window|hide', 'plugin:window|start_dragging',
      'plugin:autostart|enable', 'plugin:autostart|disable', 'plugin:opener|open_url', 'hide_dock_icon', 'exit_app', 'open_main_from_splash']) {
      this.handlers.set(cmd, () => null);
    }
  }

  on(cmd: string, handler: Handler): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  callsOf(cmd: string): BridgeCall[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  async install(context: BrowserContext): Promise<void> {
    await context.exposeBinding('__fakeBridgeCall', async (_source, cmd: string, args: Record<string, unknown>) => {
      this.calls.push({ cmd, args });
      const handler = this.handlers.get(cmd);
      if (!handler) return { ok: false, error: `Command ${cmd} not found` };
      const reply = await handler(args);
      if (reply && typeof reply === 'object' && 'reject' in reply) return { ok: false, error: (reply as { reject: string }).reject };
      return { ok: true, value: reply ?? null };
    });
    await context.addInitScript({ content: BRIDGE_SCRIPT });
  }
}

export interface Session {
  context: BrowserContext;
  page: Page;
  bridge: FakeBridge;
  consoleErrors: string[];
  consoleLines: string[];
}

/** A fresh browser context (its own storage) with the fake bridge, and one page. */
export async function openSession(browser: Browser, options: { colorScheme?: 'light' | 'dark' } = {}): Promise<Session> {
  const context = await browser.newContext({ viewport: { width: 1000, height: 700 }, colorScheme: options.colorScheme ?? 'light' });
  const bridge = new FakeBridge();
  await bridge.install(context);
  context.setDefaultTimeout(10_000);
  const page = await context.newPage();
  const consoleErrors: string[] = [];
  const consoleLines: string[] = [];
  page.on('console', (message) => {
    consoleLines.push(message.text());
    if (message.type() === 'error') consoleErrors.push(message.text());
  });
  page.on('pageerror', (error) => consoleErrors.push(String(error)));
  return { context, page, bridge, consoleErrors, consoleLines };
}

export async function cspViolations(page: Page): Promise<string[]> {
  return page.evaluate(() => (window as unknown as { __cspViolations: string[] }).__cspViolations);
}

export async function localStorageDump(page: Page): Promise<Record<string, string>> {
  return page.evaluate(() => {
    const out: Record<string, string> = {};
    for (let i = 0; i < localStorage.length; i++) {
      const key = localStorage.key(i)!;
      out[key] = localStorage.getItem(key)!;
    }
    return out;
  });
}

export async function screenshot(page: Page, name: string): Promise<void> {
  mkdirSync(ARTIFACT_DIR, { recursive: true });
  await page.screenshot({ path: join(ARTIFACT_DIR, `${name}.png`), animations: 'disabled' });
}

/** Waits until a predicate over the recorded state holds, or fails after the deadline. */
export async function waitUntil(predicate: () => boolean, what: string, timeoutMs = 10_000): Promise<void> {
  const deadline = Date.now() + timeoutMs;
  while (!predicate()) {
    if (Date.now() > deadline) throw new Error(`Timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}
