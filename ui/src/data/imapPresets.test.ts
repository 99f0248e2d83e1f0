import { describe, expect, it } from 'vitest';
import { fieldsFor } from './credentials';
import { chooseProvider, chooseRegion, findPreset, imapProviderPresets, presetOptionText, visibleImapFields, zohoRegions } from './imapPresets';

const shown = (form: Record<string, unknown>) => visibleImapFields(fieldsFor('imap'), form as never).map((f) => f.id);
const FULL = ['imap_provider', 'host', 'port', 'username', 'password', 'use_ssl'];
const FIXED = ['imap_provider', 'username', 'password'];

describe('preset visibility', () => {
  const cases: [string, Record<string, unknown>, string[]][] = [
    ['no choice yet', {}, FULL],
    ['empty provider', { imap_provider: '' }, FULL],
    ['custom server', { imap_provider: 'custom' }, FULL],
    ['fixed provider', { imap_provider: 'imap.gmail.com' }, FIXED],
    ['local bridge', { imap_provider: '127.0.0.1' }, FIXED],
    ['editable provider', { imap_provider: 'imap.hostinger.com' }, FULL],
    ['shared example host is editable', { imap_provider: 'mail.example.com' }, FULL],
    ['unknown host counts as fixed', { imap_provider: 'imap.nowhere.test' }, FIXED],
    ['zoho adds regions', { imap_provider: 'zoho' }, ['imap_provider', 'zoho_region', 'username', 'password']],
  ];
  it.each(cases)('%s', (_name, form, expected) => expect(shown(form)).toEqual(expected));
});

describe('choosing a provider', () => {
  it('fills host, port and TLS from the preset', () => {
    expect(chooseProvider({ username: 'a@b' }, 'imap.gmail.com')).toEqual({
      username: 'a@b', imap_provider: 'imap.gmail.com', port: 993, use_ssl: true, host: 'imap.gmail.com',
    });
  });

  it('takes the first preset of a shared host', () => {
    expect(findPreset('127.0.0.1')?.name).toBe('ProtonMail (via Bridge)');
    expect(chooseProvider({}, '127.0.0.1')).toMatchObject({ host: '127.0.0.1', port: 1143, use_ssl: false });
  });

  it('custom empties host and port and keeps TLS', () => {
    const gmail = chooseProvider({}, 'imap.gmail.com');
    expect(chooseProvider(gmail, 'custom')).toMatchObject({ imap_provider: 'custom', host: '', port: '', use_ssl: true });
  });

  it('zoho takes the first region, a region choice replaces the host', () => {
    const zoho = chooseProvider({}, 'zoho');
    expect(zoho).toMatchObject({ zoho_region: 'imap.zoho.com', host: 'imap.zoho.com', port: 993, use_ssl: true });
    const japan = zohoRegions.find((r) => r.label === 'Zoho Japan (.jp)')!;
    expect(chooseRegion(zoho, japan.host)).toMatchObject({ zoho_region: japan.host, host: japan.host, port: 993, use_ssl: true });
    // Leaving Zoho keeps the region value in the form.
    expect(chooseProvider(zoho, 'imap.gmail.com')).toMatchObject({ zoho_region: 'imap.zoho.com', host: 'imap.gmail.com' });
  });

  it('has 28 presets, twelve of them editable, and labels them with host and port', () => {
    expect(imapProviderPresets).toHaveLength(28);
    expect(imapProviderPresets.filter((p) => p.editable).length).toBe(12);
    expect(presetOptionText(imapProviderPresets[0])).toBe(
      'Gmail (Google Mail)\u00a0\u00a0\u00a0\u2014\u00a0\u00a0\u00a0imap.gmail.com\u00a0\u00a0\u00a0|\u00a0\u00a0\u00a0Port: 993',
    );
  });
});
