// Every read and write of the page's local storage goes through appStorage, which keeps secrets
// (passwords, client secrets, tokens) in memoryVault only. memoryVault lives exactly as long as the
// page: a reload or a new start of the program begins with it empty.

/** The part of the webview's Storage that appStorage needs. */
export interface StorageLike {
  readonly length: number;
  key(index: number): string | null;
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

const MEMORY_ONLY_KEYS = new Set(['sourceSessionToken', 'destSessionToken']);
const MEMORY_ONLY_PREFIXES = ['tessaline_oauth_', 'tessaline_trad_auth_'];
const CREDENTIAL_KEYS = new Set(['sourceCredentials', 'destCredentials']);
export const MEMORY_ONLY_FIELDS = ['password', 'client_secret', 'browser_token', 'access_token', 'refresh_token'];

/** A key whose whole value never reaches local storage. */
export function isMemoryOnlyKey(key: string): boolean {
  return MEMORY_ONLY_KEYS.has(key) || MEMORY_ONLY_PREFIXES.some((prefix) => key.startsWith(prefix));
}

function parseObject(text: string): Record<string, unknown> | undefined {
  try {
    const value: unknown = JSON.parse(text);
    if (value && typeof value === 'object' && !Array.isArray(value)) return value as Record<string, unknown>;
  } catch {
    // not JSON
  }
  return undefined;
}

function withoutSecrets(object: Record<string, unknown>): Record<string, unknown> {
  const copy = { ...object };
  for (const field of MEMORY_ONLY_FIELDS) delete copy[field];
  return copy;
}

function holdsSecret(object: Record<string, unknown>): boolean {
  return MEMORY_ONLY_FIELDS.some((field) => field in object);
}

export interface AppStorage {
  readonly memoryVault: Map<string, string>;
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
  /** Moves secrets that an earlier version left in local storage into memoryVault. Run once, first. */
  moveStoredSecrets(): void;
}

export function createAppStorage(local: StorageLike): AppStorage {
  const memoryVault = new Map<string, string>();

  // Credential text is written without its secret fields. Text that is not a JSON object cannot be
  // checked for secrets, so it stays in memory only and any older stored copy goes.
  function storeCredentials(key: string, value: string) {
    const object = parseObject(value);
    if (object) local.setItem(key, JSON.stringify(withoutSecrets(object)));
    else local.removeItem(key);
  }

  return {
    memoryVault,
    getItem(key) {
      const held = memoryVault.get(key);
      return held !== undefined ? held : local.getItem(key);
    },
    setItem(key, value) {
      if (isMemoryOnlyKey(key)) {
        memoryVault.set(key, value);
      } else if (CREDENTIAL_KEYS.has(key)) {
        memoryVault.set(key, value);
        storeCredentials(key, value);
      } else {
        local.setItem(key, value);
      }
    },
    removeItem(key) {
      memoryVault.delete(key);
      local.removeItem(key);
    },
    moveStoredSecrets() {
      const keys: string[] = [];
      for (let i = 0; i < local.length; i++) {
        const key = local.key(i);
        if (key !== null) keys.push(key);
      }
      for (const key of keys) {
        if (!isMemoryOnlyKey(key)) continue;
        const value = local.getItem(key);
        if (value !== null) memoryVault.set(key, value);
        local.removeItem(key);
      }
      for (const key of CREDENTIAL_KEYS) {
        const value = local.getItem(key);
        if (value === null) continue;
        memoryVault.set(key, value);
        const object = parseObject(value);
        if (object && holdsSecret(object)) local.setItem(key, JSON.stringify(withoutSecrets(object)));
      }
    },
  };
}

// A page without local storage (a unit test, a locked-down webview) still gets a working map.
function pageStorage(): StorageLike {
  try {
    if (typeof window !== 'undefined' && window.localStorage) return window.localStorage;
  } catch {
    // access refused
  }
  const map = new Map<string, string>();
  return {
    get length() {
      return map.size;
    },
    key: (index) => [...map.keys()][index] ?? null,
    getItem: (key) => map.get(key) ?? null,
    setItem: (key, value) => void map.set(key, String(value)),
    removeItem: (key) => void map.delete(key),
  };
}

export const appStorage: AppStorage = createAppStorage(pageStorage());
export const memoryVault = appStorage.memoryVault;
