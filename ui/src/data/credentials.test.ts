import { describe, expect, it } from 'vitest';
import { accountLabel, credentialsAsText, fieldsFor, fileNameOf } from './credentials';

describe('credentialsAsText', () => {
  const cases: [string, Record<string, unknown>, Record<string, string>][] = [
    ['text stays', { host: 'mail.example.com' }, { host: 'mail.example.com' }],
    ['number in decimal', { port: 993 }, { port: '993' }],
    ['typed port stays text', { port: '1143' }, { port: '1143' }],
    ['switch on', { use_ssl: true }, { use_ssl: 'true' }],
    ['switch off', { use_ssl: false }, { use_ssl: 'false' }],
    ['file is its full path', { json_key: { path: 'C:\\keys\\sa.json', name: 'sa.json' } }, { json_key: 'C:\\keys\\sa.json' }],
    ['empty text stays', { password: '' }, { password: '' }],
    ['empty form', {}, {}],
  ];
  it.each(cases)('%s', (_name, form, expected) => {
    expect(credentialsAsText(form)).toEqual(expected);
  });

  it('keeps every key in the form order', () => {
    const form = { imap_provider: 'imap.gmail.com', port: 993, use_ssl: true, host: 'imap.gmail.com', zoho_region: 'imap.zoho.com' };
    expect(Object.keys(credentialsAsText(form))).toEqual(Object.keys(form));
  });

  it('gives only text values', () => {
    const map = credentialsAsText({ a: 1, b: true, c: { path: '/x', name: 'x' }, d: 'x' });
    expect(Object.values(map).every((v) => typeof v === 'string')).toBe(true);
  });
});

describe('form helpers', () => {
  const names: [string, string][] = [
    ['/home/a/key.json', 'key.json'],
    ['C:\\Users\\a\\user.id', 'user.id'],
    ['plain.pem', 'plain.pem'],
    ['/trailing/', '/trailing/'],
  ];
  it.each(names)('fileNameOf(%j) is %j', (path, name) => expect(fileNameOf(path)).toBe(name));

  const labels: [Record<string, unknown>, string][] = [
    [{ admin_email: 'admin@x', username: 'u@x' }, 'admin@x'],
    [{ admin_email: '', username: 'u@x' }, 'u@x'],
    [{ sa_email: 'sa@x' }, 'sa@x'],
    [{}, 'Authenticated User'],
  ];
  it.each(labels)('accountLabel(%j) is %j', (form, label) => expect(accountLabel(form)).toBe(label));

  it('has no fields for browser sign-in platforms and unknown ids', () => {
    for (const id of ['onedrive', 'sharepoint', 'pop3', '', null, 'constructor', '__proto__']) expect(fieldsFor(id)).toEqual([]);
    expect(fieldsFor('imap').map((f) => f.id)).toEqual(['imap_provider', 'host', 'port', 'username', 'password', 'use_ssl']);
  });
});
