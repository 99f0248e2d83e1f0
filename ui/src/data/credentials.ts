// The credential forms: which fields each platform asks for, how a form becomes the text-to-text
// CredentialMap the program accepts, and what the panels show about each platform.

export type FieldType =
  | 'text'
  | 'email'
  | 'password'
  | 'number'
  | 'file'
  | 'checkbox'
  | 'imap_provider_select'
  | 'zoho_region_select';

export interface CredentialFieldSpec {
  id: string;
  label: string;
  type: FieldType;
  placeholder?: string;
}

export interface ChosenFile {
  path: string;
  name: string;
}

export type FormValue = string | number | boolean | ChosenFile;
export type CredentialForm = Record<string, FormValue>;

const field = (id: string, label: string, type: FieldType, placeholder?: string): CredentialFieldSpec =>
  placeholder === undefined ? { id, label, type } : { id, label, type, placeholder };

export const credentialFields: Readonly<Record<string, readonly CredentialFieldSpec[]>> = {
  gsuite: [
    field('sa_email', 'Service Account Email', 'email', 'Enter your Service Account Email'),
    field('json_key', 'JSON Protocol Key', 'file'),
  ],
  m365: [
    field('tenant_id', 'Directory (Tenant) ID', 'text', 'Enter your Directory (Tenant) ID'),
    field('client_id', 'Application (Client) ID', 'text', 'Enter your Application (Client) ID'),
    field('client_secret', 'Client Secret', 'password', 'Enter your Client Secret'),
  ],
  exchange: [
    field('ews_url', 'EWS Endpoint URL', 'text', 'Enter your EWS Endpoint URL'),
    field('admin_email', 'Admin Email', 'email', 'Enter your Admin Email'),
    field('password', 'Password', 'password', 'Enter your Password'),
  ],
  imap: [
    field('imap_provider', 'IMAP Provider', 'imap_provider_select'),
    field('host', 'IMAP Host', 'text', 'Enter your IMAP Host'),
    field('port', 'Port', 'number', 'Port'),
    field('username', 'Email', 'email', 'Enter your Email'),
    field('password', 'Password', 'password', 'Enter your Password'),
    field('use_ssl', 'Use SSL/TLS', 'checkbox'),
  ],
  notes: [
    field('server', 'Server Address', 'text', 'Enter your Server Address'),
    field('id_file', 'User ID File', 'file'),
    field('password', 'ID Password', 'password', 'Enter your ID Password'),
  ],
  vault: [
    field('sa_email', 'Service Account Email', 'email', 'Enter your Service Account Email'),
    field('json_key', 'Auth JSON Key', 'file'),
  ],
  zimbra: [
    field('api_url', 'Zimbra API URL', 'text', 'Enter your Zimbra API URL'),
    field('username', 'Admin Email', 'text', 'Enter your Admin Email'),
    field('password', 'Admin Password', 'password', 'Enter your Admin Password'),
  ],
  archive: [
    field('tenant_id', 'Tenant ID', 'text', 'Enter your Directory (Tenant) ID'),
    field('client_id', 'Client ID', 'text', 'Enter your Application (Client) ID'),
    field('client_secret', 'Client Secret', 'password', 'Enter your Client Secret'),
  ],
};

export function fieldsFor(platform: string | null | undefined): readonly CredentialFieldSpec[] {
  return (platform && Object.hasOwn(credentialFields, platform) && credentialFields[platform]) || [];
}

/** Platforms whose side signs in through the system browser instead of a form. */
export const oauthPlatforms: readonly string[] = ['onedrive', 'sharepoint'];

export const platformAuthInfo: Readonly<Record<string, { name: string; icon: string; help: string }>> = {
  gsuite: { name: 'Google Workspace', icon: '/google.svg', help: 'Requires a Service Account JSON key with Domain-Wide Delegation enabled.' },
  m365: { name: 'Microsoft 365', icon: '/office365.svg', help: 'Requires Client ID/Secret with Application Permissions granted.' },
  exchange: { name: 'Exchange Server', icon: '/microsoft-exchange.svg', help: 'Requires EWS endpoint and Service Account impersonation.' },
  sharepoint: { name: 'SharePoint Online', icon: '/sharepoint.svg', help: 'Sign in with your Microsoft account to authenticate.' },
  onedrive: { name: 'OneDrive for Business', icon: '/onedrive.svg', help: 'Sign in with your Microsoft account to authenticate.' },
  notes: { name: 'HCL Notes', icon: '/ibm-notes.svg', help: 'Requires an NSF file or Domino server access.' },
  vault: { name: 'Google Vault', icon: '/google-vault.svg', help: 'Requires Google Vault API enabled.' },
  archive: { name: 'MS 365 Archive', icon: '/microsoft-365.svg', help: 'Requires Purview eDiscovery permissions.' },
  imap: { name: 'IMAP Server', icon: '/imap.svg', help: 'Requires IMAP server address and port.' },
  zimbra: { name: 'Zimbra Collaboration', icon: '/zimbra.svg', help: 'Requires Zimbra SOAP API access.' },
};

export function authInfoFor(platform: string | null | undefined) {
  return platform && Object.hasOwn(platformAuthInfo, platform) ? platformAuthInfo[platform] : undefined;
}

/** Default authentication guides; the program's configuration may replace any of them. */
export const authGuideLinks: Readonly<Record<string, string>> = {
  m365: 'https://www.tessaline.example/plumeroute/guide/microsoft-365-app-registration',
  imap: 'https://www.tessaline.example/plumeroute/guide/imap-settings',
  gsuite: 'https://developers.google.com/identity/protocols/oauth2/service-account',
  vault: 'https://developers.google.com/identity/protocols/oauth2/service-account',
  exchange: 'https://learn.microsoft.com/en-us/exchange/client-developer/exchange-web-services/impersonation-and-ews-in-exchange',
  sharepoint: 'https://learn.microsoft.com/en-us/sharepoint/dev/sp-add-ins/authorization-code-oauth-flow-for-sharepoint-add-ins',
  onedrive: 'https://learn.microsoft.com/en-us/graph/auth-v2-service',
  notes: 'https://help.hcl-software.com/domino/',
  archive: 'https://learn.microsoft.com/en-us/purview/ediscovery',
  zimbra: 'https://wiki.zimbra.com/wiki/Autodiscover',
};

export function isChosenFile(value: unknown): value is ChosenFile {
  return typeof value === 'object' && value !== null && typeof (value as ChosenFile).path === 'string';
}

/** The file name of a path: the part after the last "/" or "\", or the whole path when that is empty. */
export function fileNameOf(path: string): string {
  const name = path.split(/[\\/]/).pop() ?? '';
  return name === '' ? path : name;
}

/**
 * Turns a form into the program's CredentialMap: every key stays, in order, and every value becomes
 * text (numbers in decimal, switches "true"/"false", a chosen file its full path).
 */
export function credentialsAsText(form: Readonly<Record<string, unknown>>): Record<string, string> {
  const map: Record<string, string> = {};
  for (const [key, value] of Object.entries(form)) {
    if (typeof value === 'string') map[key] = value;
    else if (typeof value === 'number') map[key] = String(value);
    else if (typeof value === 'boolean') map[key] = value ? 'true' : 'false';
    else if (isChosenFile(value)) map[key] = value.path;
    else if (value === null || value === undefined) map[key] = '';
    else map[key] = String(value);
  }
  return map;
}

/** The name shown on a connected panel. */
export function accountLabel(form: Readonly<Record<string, unknown>>): string {
  for (const key of ['admin_email', 'username', 'sa_email']) {
    const value = form[key];
    if (typeof value === 'string' && value !== '') return value;
  }
  return 'Authenticated User';
}
