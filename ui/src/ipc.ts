// The one door between the page and the program. Every command, shell service and event of the UI
// goes through this module, so the bridge can be replaced as a whole (the browser tests do).
//
// Contract of the bridge the shell injects before the page's scripts run:
//   invoke(cmd, args) resolves with the command's JSON result and rejects with a plain string;
//   listen(event, handler) resolves with a listener id; unlisten(id) removes that listener.

export interface PlumerouteBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<number>;
  unlisten(id: number): Promise<void>;
}

/** Settings the program hands to its pages; every member may be absent. */
export interface ShellConfig {
  oauth?: { clientId?: string; tenantId?: string; clientSecret?: string; redirectUri?: string };
  productPageUrl?: string;
  supportEmail?: string;
  craHelpUrl?: string;
  authGuideLinks?: Record<string, string>;
}

declare global {
  interface Window {
    __PLUMEROUTE_IPC__?: PlumerouteBridge;
    __PLUMEROUTE__?: { core?: { invoke?: PlumerouteBridge['invoke'] }; config?: ShellConfig };
  }
}

const NO_BRIDGE = 'The program is not reachable from this page.';

function bridge(): PlumerouteBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__PLUMEROUTE_IPC__;
}

/** The text of a rejection or exception, as a screen shows it. */
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

/**
 * Calls a program command (or a "plugin:<service>|<command>" shell service) with one object of
 * camelCase arguments. Rejects with the error text, always a string.
 */
export async function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const b = bridge();
  if (!b) throw NO_BRIDGE;
  try {
    return (await b.invoke(cmd, args ?? {})) as T;
  } catch (error) {
    throw errorText(error);
  }
}

export interface AppEvent<T> {
  event: string;
  payload: T;
}

export type UnlistenFn = () => void;

/**
 * Registers a handler for a program event. Resolves, once the registration is done, with the
 * function that removes it; calling that function more than once is harmless.
 */
export async function listen<T>(event: string, handler: (event: AppEvent<T>) => void): Promise<UnlistenFn> {
  const b = bridge();
  if (!b) throw NO_BRIDGE;
  const id = await b.listen(event, (payload) => handler({ event, payload: payload as T }));
  let removed = false;
  return () => {
    if (removed) return;
    removed = true;
    b.unlisten(id).catch((error) => console.error('Failed to stop listening to', event, error));
  };
}

/** The settings the program exposes on the global script object, or an empty record. */
export function shellConfig(): ShellConfig {
  return (typeof window !== 'undefined' && window.__PLUMEROUTE__?.config) || {};
}

// The main window is the only page that calls window services; the shell checks the caller itself.
const OWN_WINDOW = 'main';

/** Opens an address with the system's default handler; rejects with the opener's error text. */
export async function openExternalUrl(url: string): Promise<void> {
  await invoke('plugin:opener|open_url', { url });
}

export const windowControls = {
  minimize: () => invoke('plugin:window|minimize', { label: OWN_WINDOW }),
  toggleMaximize: () => invoke('plugin:window|toggle_maximize', { label: OWN_WINDOW }),
  hide: () => invoke('plugin:window|hide', { label: OWN_WINDOW }),
  startDragging: () => invoke('plugin:window|start_dragging', { label: OWN_WINDOW }),
};

export interface OpenDialogOptions {
  multiple?: boolean;
  filters?: { name: string; extensions: string[] }[];
}

/** The open-file dialog: the chosen path, or null when the user cancelled. */
export async function openFileDialog(options: OpenDialogOptions): Promise<string | null> {
  const result = await invoke<string | string[] | null>('plugin:dialog|open', { options });
  if (Array.isArray(result)) return result[0] ?? null;
  return result ?? null;
}

export interface SaveDialogOptions {
  defaultPath?: string;
  filters?: { name: string; extensions: string[] }[];
}

/** The save-file dialog: the chosen path, or null when the user cancelled. */
export async function saveFileDialog(options: SaveDialogOptions): Promise<string | null> {
  const result = await invoke<string | null>('plugin:dialog|save', { options });
  return typeof result === 'string' && result !== '' ? result : null;
}
