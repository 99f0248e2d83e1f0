// The help manual's content: one setup guide per platform, the other tabs' texts, and the badge
// markup (a term between backticks is shown as a badge that copies itself).

export type ManualTab = 'prereq' | 'setup-source' | 'setup-dest' | 'config' | 'users' | 'status' | 'help';

export interface GuideItem {
  title: string;
  description: string;
}

export interface PlatformGuide {
  title: string;
  intro: string;
  infoItems: GuideItem[];
  limitations: string[];
}

export const platformGuides: Readonly<Record<string, PlatformGuide>> = {
  m365: {
    title: 'Microsoft 365 (Legacy & Modern)',
    intro: 'This tab takes the credentials of an application registration made on the Azure portal for your tenant.',
    infoItems: [
      { title: 'Application Creation', description: 'An `Application Registration` is required. Follow the project creation steps to register it.' },
      { title: 'Admin Email', description: "The domain's `Administrator` address." },
      { title: 'Application ID', description: 'The `Application ID` shown once the registration is complete.' },
      { title: 'PublicFolder Mailbox Creation', description: 'A `Mailbox Creation` is required to create folders in the public folder mailbox.' },
    ],
    limitations: [
      'Secondary owners of a document are given `write` permission.',
      'Sharing links are not migrated.',
      'If a Document Files/Folders total path length is crossing `320` characters, then we change its parent to root.',
      'Version history of documents is not kept.',
      'The destination user becomes the organiser of migrated calendar events.',
    ],
  },
  gsuite: {
    title: 'Google Workspace / Gmail API',
    intro: 'Uses the high-speed Google APIs through a service account with domain-wide authority.',
    infoItems: [
      { title: 'Project Creation', description: 'A `Project on Google Cloud Platform` with the Gmail, Calendar and People APIs enabled.' },
      { title: 'Admin Email', description: "The primary administrator's address, for domain-wide delegation." },
      { title: 'Service Account ID', description: 'The `Service Account ID` (client id), authorised in the Google Admin center.' },
      { title: 'Certificate File', description: 'The `JSON Protocol Key` of the service account.' },
    ],
    limitations: [
      'Labels: Gmail labels are restricted to `40` levels of nesting.',
      "Google's daily upload and download limits per user apply.",
    ],
  },
  vault: {
    title: 'Google Vault',
    intro: 'The source tab takes the credentials of the project created on Google Cloud Platform.',
    infoItems: [
      { title: 'Project Creation', description: 'A `Project on Google Cloud Platform`. Follow the project creation steps.' },
      { title: 'Admin Email', description: "The domain administrator's address." },
      { title: 'Service Account', description: 'The `Service Account ID` created with the project; its address goes into "Service Account Email".' },
      { title: 'Certificate File', description: "The service account's key in `JSON` format (the file that holds its `private_key`), chosen under \"Auth JSON Key\"." },
    ],
    limitations: ['The date filter does not apply to folder migration.'],
  },
  sharepoint: {
    title: 'SharePoint Online',
    intro: 'Sites and document libraries are migrated with their structure.',
    infoItems: [
      { title: 'Browser Sign-In', description: 'No keys are typed: `Sign in with Microsoft` opens your default browser, where you sign in with a Microsoft account of the tenant.' },
      { title: 'Permissions', description: 'The sign-in asks for `Files.ReadWrite.All` and `Sites.ReadWrite.All`; an administrator may have to consent once for the organisation.' },
      { title: 'Site Access', description: 'The signed-in account must have access to the sites and libraries to migrate.' },
    ],
    limitations: [
      'File Size: Individual files exceeding `250GB` are not supported by the Microsoft API.',
      'Only standard metadata fields are preserved.',
    ],
  },
  imap: {
    title: 'Generic IMAP Server',
    intro: 'Standard access to any IMAP server, with SSL/TLS supported.',
    infoItems: [
      { title: 'Connection Details', description: 'The `IMAP Host` and the secure port (typically `993`).' },
      { title: 'User Auth', description: 'Standard credentials, or the provider\'s `App Passwords` where the provider requires them.' },
      { title: 'Folders', description: 'Messages of `INBOX`, `Sent` and `Drafts` (at most `10` of each per run) are copied into folders of the same names.' },
    ],
    limitations: [
      'IMAP carries mail only: no contacts or calendars.',
      "Large transfers are subject to the server's time-outs and rate limits.",
    ],
  },
  exchange: {
    title: 'Microsoft Exchange (On-Premise)',
    intro: 'Connects through Exchange Web Services (EWS).',
    infoItems: [
      { title: 'EWS Endpoint', description: 'A valid `EWS URL`, for example `https://mail.example.com/EWS/Exchange.asmx`.' },
      { title: 'Impersonation', description: 'A service account with `ApplicationImpersonation` rights.' },
      { title: 'Throttling', description: 'Adjust `RCAMaxConcurrency` for fast transfers.' },
    ],
    limitations: [
      'The server needs a valid SSL certificate that the migration machine accepts.',
      'Port `443` must be reachable from the migration machine.',
    ],
  },
  onedrive: {
    title: 'OneDrive for Business',
    intro: 'Personal storage, migrated with its folder hierarchy.',
    infoItems: [
      { title: 'Personal Sites', description: "Users' personal sites are found through the `Graph API`." },
      { title: 'Permissions', description: 'The browser sign-in asks for `Files.ReadWrite.All`.' },
      { title: 'Discovery', description: 'Users must have signed in to OneDrive once.' },
    ],
    limitations: [
      'Files whose names contain `" * : < > ? / \\ |` are skipped or given a new name.',
      'Only the latest version of a document is migrated by default.',
    ],
  },
  notes: {
    title: 'HCL Lotus Notes / Domino',
    intro: 'NSF databases and encrypted mail.',
    infoItems: [
      { title: 'Notes Client', description: '`HCL Notes 14` (or 12) installed, with a valid ID file.' },
      { title: 'NSF Access', description: '`Reader` or `Manager` access in the Domino ACL.' },
      { title: 'Encryption', description: 'Encrypted items need the private keys held in the ID file.' },
    ],
    limitations: [
      'DAOS items must be reachable by the Notes client.',
      'Complex rich text is converted to MIME.',
    ],
  },
  zimbra: {
    title: 'Zimbra Collaboration',
    intro: 'SOAP and REST APIs for mail, calendars and contacts.',
    infoItems: [
      { title: 'SOAP API', description: 'The `Zimbra Admin SOAP` port (typically `7071`).' },
      { title: 'Authentication', description: 'A global administrator account obtains temporary `Auth Tokens` per mailbox.' },
      { title: 'Attachment Limits', description: "Items above the target's size limit are logged for review." },
    ],
    limitations: [
      'API Access: Ports `7071` and `443` must be open on the Zimbra server firewall.',
      'Zextras: Backup metadata is not directly migrated; only live mailbox data is processed.',
    ],
  },
  archive: {
    title: 'In-Place Archive (M365)',
    intro: 'The secondary archive mailbox of a Microsoft 365 user.',
    infoItems: [
      { title: 'Archive Discovery', description: '`Archive Mailboxes` are found by the primary SMTP address.' },
      { title: 'Provisioning', description: 'The archive must be enabled before the transfer.' },
      { title: 'Permissions', description: '`Mail.Read.All` and `Archive.Read.All` in Entra ID.' },
    ],
    limitations: ['Quota: Destination archives must have `Auto-Expanding` enabled for accounts exceeding `100GB`.'],
  },
};

export const platformGuideIcons: Readonly<Record<string, string>> = {
  m365: '/office365.svg',
  gsuite: '/google.svg',
  exchange: '/microsoft-exchange.svg',
  sharepoint: '/sharepoint.svg',
  onedrive: '/onedrive.svg',
  notes: '/ibm-notes.svg',
  vault: '/google-vault.svg',
  archive: '/microsoft-365.svg',
  imap: '/imap.svg',
  zimbra: '/zimbra.svg',
};

/**
 * The guide of a setup tab: the wizard's source (or destination) platform, "imap" when none is
 * chosen, and the Microsoft 365 guide for an id without one.
 */
export function guideFor(tab: 'setup-source' | 'setup-dest', source: string | null, destination: string | null): { id: string; guide: PlatformGuide; icon: string } {
  const id = (tab === 'setup-source' ? source : destination) || 'imap';
  const known = Object.hasOwn(platformGuides, id);
  return {
    id,
    guide: known ? platformGuides[id] : platformGuides.m365,
    icon: known ? platformGuideIcons[id] : platformGuideIcons.m365,
  };
}

export type BadgePart = { badge: boolean; text: string };

/**
 * Cuts a text at every span of a backtick, one or more characters other than a backtick, and a
 * backtick. Each span becomes a badge of its inner characters; a lone backtick stays plain text.
 */
export function badgeParts(text: string): BadgePart[] {
  const parts: BadgePart[] = [];
  const pattern = /`([^`]+)`/g;
  let at = 0;
  for (const match of text.matchAll(pattern)) {
    if (match.index > at) parts.push({ badge: false, text: text.slice(at, match.index) });
    parts.push({ badge: true, text: match[1] });
    at = match.index + match[0].length;
  }
  if (at < text.length) parts.push({ badge: false, text: text.slice(at) });
  return parts;
}

/** The navigation's setup group header: toggles the group, and opens the source guide unless a setup tab is current. */
export function afterSetupHeaderClick(tab: ManualTab, expanded: boolean): { tab: ManualTab; expanded: boolean } {
  const inSetup = tab === 'setup-source' || tab === 'setup-dest';
  return { tab: inSetup ? tab : 'setup-source', expanded: !expanded };
}

export const prerequisites = ['High-Speed Internet Connection.', 'Destination Users must be already created.'];

export const configCards: GuideItem[] = [
  { title: 'Workload Selection', description: 'Tick the workloads to migrate, such as `Mail`, `Calendars`, `Contacts` and `O365 Groups`; the Config tab offers those the chosen platforms support.' },
  { title: 'Date Filtering', description: 'A `Date Filter` limits a workload to the items between its From and To dates.' },
  { title: 'CRA Mode (M365)', description: 'Switch off `Outlook CRA mode` for all destination users to avoid duplicate calendar invitations.' },
  { title: 'Retry Logic', description: 'The engine automatically retries failed items `3` times before logging a critical error.' },
];

/** The Users tab's points, each naming only controls the Users screen has. */
export const usersPoints: (GuideItem & { sub?: string[] })[] = [
  { title: 'Fetch Users', description: 'The list is fetched from the source when the Users tab opens; `Refresh Identity Map` fetches it again (and drops imported rows).' },
  { title: 'Download Template', description: '`Import CSV` opens a guide whose `Download Template` saves a sample `.csv` mapping file.' },
  { title: 'Import Users', description: 'Fill in the file from `Download Template` and upload it from the same guide: each row maps a source user to a destination user.' },
  {
    title: 'Filter',
    description: 'The filter buttons show the users by type:',
    sub: ['All: every row.', 'Users: user accounts.', 'Teams: teams.', 'Groups: groups.'],
  },
  { title: 'Selecting Users For Migration', description: 'Only ticked rows are migrated; the box in the header ticks or clears every row.' },
  { title: 'Auto-Map', description: '`Auto-Map` gives every row a destination in the domain you enter, keeping the part before the `@`.' },
  { title: 'User List', description: 'Each row shows its number, type, source, destination and status.' },
  { title: 'Source Email ID', description: "The source account's address or login." },
  { title: 'Destination Email ID', description: 'The account that receives the content. This field is editable with `Edit`.' },
];
