// Common mail providers for the IMAP form. Choosing one fills host, port and TLS; for providers with
// fixed settings the form then hides those three fields.
import type { CredentialFieldSpec, CredentialForm } from './credentials';

export interface ImapProviderPreset {
  name: string;
  host: string;
  port: number;
  ssl: boolean;
  editable?: boolean;
}

export interface ZohoRegion {
  label: string;
  host: string;
}

const LOCAL_BRIDGE = '127.0.0.1';
export const ZOHO_MARKER = 'zoho';
export const CUSTOM_PROVIDER = 'custom';

export const imapProviderPresets: readonly ImapProviderPreset[] = [
  { name: 'Gmail (Google Mail)', host: 'imap.gmail.com', port: 993, ssl: true },
  { name: 'Outlook / Hotmail / Live', host: 'imap-mail.outlook.com', port: 993, ssl: true },
  { name: 'Office 365 / Microsoft 365', host: 'outlook.office365.com', port: 993, ssl: true },
  { name: 'Yahoo Mail', host: 'imap.mail.yahoo.com', port: 993, ssl: true },
  { name: 'iCloud Mail', host: 'imap.mail.me.com', port: 993, ssl: true },
  { name: 'AOL Mail', host: 'imap.aol.com', port: 993, ssl: true },
  { name: 'Zoho Mail', host: ZOHO_MARKER, port: 993, ssl: true },
  { name: 'ProtonMail (via Bridge)', host: LOCAL_BRIDGE, port: 1143, ssl: false },
  { name: 'GMX Mail', host: 'imap.gmx.com', port: 993, ssl: true },
  { name: 'Mail.com', host: 'imap.mail.com', port: 993, ssl: true },
  { name: 'Yandex Mail', host: 'imap.yandex.com', port: 993, ssl: true },
  { name: 'Fastmail', host: 'imap.fastmail.com', port: 993, ssl: true },
  { name: 'Tutanota (via Bridge)', host: LOCAL_BRIDGE, port: 1143, ssl: false },
  { name: 'Web.de', host: 'imap.web.de', port: 993, ssl: true },
  { name: '1&1 IONOS', host: 'imap.ionos.com', port: 993, ssl: true },
  { name: 'Hostinger', host: 'imap.hostinger.com', port: 993, ssl: true, editable: true },
  { name: 'Rackspace Email', host: 'secure.emailsrvr.com', port: 993, ssl: true },
  { name: 'Bluehost', host: 'mail.example.com', port: 993, ssl: true, editable: true },
  { name: 'HostGator', host: 'mail.example.com', port: 993, ssl: true, editable: true },
  { name: 'GoDaddy (Workspace Email)', host: 'imap.secureserver.net', port: 993, ssl: true, editable: true },
  { name: 'DreamHost', host: 'imap.dreamhost.com', port: 993, ssl: true, editable: true },
  { name: 'Namecheap Private Email', host: 'mail.privateemail.com', port: 993, ssl: true, editable: true },
  { name: 'Dovecot (Self-Hosted)', host: 'mail.example.com', port: 993, ssl: true, editable: true },
  { name: 'Cyrus IMAP (Self-Hosted)', host: 'imap.example.com', port: 993, ssl: true, editable: true },
  { name: 'hMailServer (Windows)', host: 'mail.example.com', port: 993, ssl: true, editable: true },
  { name: 'Zimbra Mail Server', host: 'mail.example.com', port: 993, ssl: true, editable: true },
  { name: 'Kerio Connect', host: 'imap.example.com', port: 993, ssl: true, editable: true },
  { name: 'Roundcube (Webmail client)', host: 'mail.example.com', port: 993, ssl: true, editable: true },
];

export const zohoRegions: readonly ZohoRegion[] = [
  { label: 'Zoho Global (.com)', host: 'imap.zoho.com' },
  { label: 'Zoho India (.in)', host: 'imap.zoho.in' },
  { label: 'Zoho Europe (.eu)', host: 'imap.zoho.eu' },
  { label: 'Zoho Australia (.com.au)', host: 'imap.zoho.com.au' },
  { label: 'Zoho Japan (.jp)', host: 'imap.zoho.jp' },
  { label: 'Zoho Saudi Arabia (.sa)', host: 'imap.zoho.sa' },
];

/** A preset is always found by its host; several share one, and the first in the table wins. */
export function findPreset(host: unknown): ImapProviderPreset | undefined {
  return imapProviderPresets.find((preset) => preset.host === host);
}

const NBSP3 = '\u00a0\u00a0\u00a0';

export function presetOptionText(preset: ImapProviderPreset): string {
  return `${preset.name}${NBSP3}\u2014${NBSP3}${preset.host}${NBSP3}|${NBSP3}Port: ${preset.port}`;
}

const ZOHO_REGION_FIELD: CredentialFieldSpec = { id: 'zoho_region', label: 'Zoho Region', type: 'zoho_region_select' };
const CONNECTION_FIELDS = new Set(['host', 'port', 'use_ssl']);

/** The IMAP fields to draw for a form: hides the fixed settings of a chosen provider, adds Zoho's regions. */
export function visibleImapFields(fields: readonly CredentialFieldSpec[], form: Readonly<CredentialForm>): CredentialFieldSpec[] {
  const provider = typeof form.imap_provider === 'string' ? form.imap_provider : '';
  const chosen = provider !== '' && provider !== CUSTOM_PROVIDER;
  const editable = !chosen || findPreset(provider)?.editable === true;
  const shown = fields.filter((f) => editable || !CONNECTION_FIELDS.has(f.id));
  if (provider === ZOHO_MARKER) {
    const at = shown.findIndex((f) => f.id === 'imap_provider');
    shown.splice(at + 1, 0, ZOHO_REGION_FIELD);
  }
  return shown;
}

/** The form after choosing an entry of the provider drop-down. */
export function chooseProvider(form: Readonly<CredentialForm>, value: string): CredentialForm {
  const next: CredentialForm = { ...form, imap_provider: value };
  if (value === CUSTOM_PROVIDER) {
    next.host = '';
    next.port = '';
    return next;
  }
  const preset = findPreset(value);
  if (!preset) return next;
  next.port = preset.port;
  next.use_ssl = preset.ssl;
  if (preset.host === ZOHO_MARKER) {
    next.zoho_region = zohoRegions[0].host;
    next.host = zohoRegions[0].host;
  } else {
    next.host = preset.host;
  }
  return next;
}

/** The form after choosing a Zoho region. */
export function chooseRegion(form: Readonly<CredentialForm>, host: string): CredentialForm {
  return { ...form, zoho_region: host, host, port: 993, use_ssl: true };
}
