import { describe, expect, it } from 'vitest';
import { createAppStorage, type StorageLike } from './appStorage';

function fakeStorage(initial: Record<string, string> = {}) {
  const map = new Map(Object.entries(initial));
  const storage: StorageLike = {
    get length() {
      return map.size;
    },
    key: (i) => [...map.keys()][i] ?? null,
    getItem: (k) => map.get(k) ?? null,
    setItem: (k, v) => void map.set(k, v),
    removeItem: (k) => void map.delete(k),
  };
  return { storage, map };
}

const SECRETS = { password: 'pw', client_secret: 'cs', browser_token: 'bt', access_token: 'at', refresh_token: 'rt' };

describe('appStorage.setItem', () => {
  const cases: [string, string, string | null][] = [
    ['sourceSessionToken', 'tok', null],
    ['destSessionToken', 'tok', null],
    ['tessaline_oauth_source_onedrive', '{"access_token":"at"}', null],
    ['tessaline_trad_auth_dest_imap', '{"session_token":"s"}', null],
    ['sourceCredentials', JSON.stringify({ host: 'h', ...SECRETS }), '{"host":"h"}'],
    ['destCredentials', '{}', '{}'],
    ['destCredentials', 'not json', null],
    ['theme', 'dark', 'dark'],
    ['selectedSource', 'imap', 'imap'],
  ];
  it.each(cases)('%s = %j stores %j in local storage and the whole text in the page', (key, value, stored) => {
    const { storage, map } = fakeStorage();
    const app = createAppStorage(storage);
    app.setItem(key, value);
    expect(map.get(key) ?? null).toBe(stored);
    expect(app.getItem(key)).toBe(value);
  });

  it('removes a key from memory and local storage', () => {
    const { storage, map } = fakeStorage({ sourceCredentials: '{"host":"h"}' });
    const app = createAppStorage(storage);
    app.setItem('sourceCredentials', '{"host":"h","password":"pw"}');
    app.removeItem('sourceCredentials');
    expect(app.getItem('sourceCredentials')).toBeNull();
    expect(map.has('sourceCredentials')).toBe(false);
  });
});

describe('appStorage.moveStoredSecrets', () => {
  it('moves legacy secrets into memory and strips stored credentials', () => {
    const { storage, map } = fakeStorage({
      sourceSessionToken: 'legacy-token',
      tessaline_oauth_dest_sharepoint: '{"access_token":"at"}',
      tessaline_trad_auth_source_imap: '{"credentials":{"password":"pw"}}',
      sourceCredentials: JSON.stringify({ host: 'h', password: 'pw' }),
      destCredentials: '{"host":"d"}',
      theme: 'dark',
    });
    const app = createAppStorage(storage);
    app.moveStoredSecrets();

    expect(Object.fromEntries(map)).toEqual({
      sourceCredentials: '{"host":"h"}',
      destCredentials: '{"host":"d"}',
      theme: 'dark',
    });
    expect(app.getItem('sourceSessionToken')).toBe('legacy-token');
    expect(app.getItem('tessaline_oauth_dest_sharepoint')).toBe('{"access_token":"at"}');
    expect(JSON.parse(app.getItem('sourceCredentials')!)).toEqual({ host: 'h', password: 'pw' });
  });

  it('leaves stored credential text that is not JSON as it is', () => {
    const { storage, map } = fakeStorage({ sourceCredentials: '{broken' });
    createAppStorage(storage).moveStoredSecrets();
    expect(map.get('sourceCredentials')).toBe('{broken');
  });
});
