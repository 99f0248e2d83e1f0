// The platforms the UI names, which destinations each source may pair with, and which workload
// groups a pair offers. Constant data: nothing here is stored or changed at run time.

export type PlatformId =
  | 'gsuite'
  | 'm365'
  | 'exchange'
  | 'sharepoint'
  | 'onedrive'
  | 'notes'
  | 'vault'
  | 'archive'
  | 'imap'
  | 'zimbra';

export type WorkloadId =
  | 'users'
  | 'email'
  | 'document'
  | 'contact'
  | 'calendar'
  | 'task'
  | 'teams'
  | 'groups'
  | 'sites'
  | 'public_folders';

export interface PlatformEntry {
  id: PlatformId;
  name: string;
  icon: string;
  color: string;
  description: string;
}

export const platformCatalog: readonly PlatformEntry[] = [
  { id: 'gsuite', name: 'Google Workspace (G Suite)', icon: '/google.svg', color: '#4285F4', description: 'Cloud-based collaboration' },
  { id: 'm365', name: 'Microsoft 365', icon: '/office365.svg', color: '#eb3c00', description: 'Global productivity suite' },
  { id: 'exchange', name: 'Exchange Server', icon: '/microsoft-exchange.svg', color: '#0078d4', description: 'On-prem infrastructure' },
  { id: 'sharepoint', name: 'SharePoint Online', icon: '/sharepoint.svg', color: '#0078d4', description: 'Collaborative document site' },
  { id: 'onedrive', name: 'OneDrive for Business', icon: '/onedrive.svg', color: '#0078d4', description: 'Personal cloud storage' },
  { id: 'notes', name: 'HCL Notes', icon: '/ibm-notes.svg', color: '#c00000', description: 'Enterprise protocol' },
  { id: 'vault', name: 'Google Vault', icon: '/google-vault.svg', color: '#34A853', description: 'Retention & eDiscovery' },
  { id: 'archive', name: 'MS 365 Archive', icon: '/microsoft-365.svg', color: '#7f7f7f', description: 'Cold storage archive' },
  { id: 'imap', name: 'IMAP Server', icon: '/imap.svg', color: '#444444', description: 'Legacy protocol node' },
  { id: 'zimbra', name: 'Zimbra Collaboration', icon: '/zimbra.svg', color: '#f7931e', description: 'Open-source platform' },
];

export interface PlatformPair {
  source: PlatformId;
  destinations: readonly PlatformId[];
  workloads: readonly WorkloadId[];
}

export const platformPairs: readonly PlatformPair[] = [
  { source: 'gsuite', destinations: ['gsuite', 'm365', 'imap'], workloads: ['email', 'document', 'contact', 'calendar', 'groups'] },
  { source: 'm365', destinations: ['m365', 'gsuite', 'imap'], workloads: ['email', 'document', 'contact', 'calendar', 'teams', 'groups', 'sites'] },
  { source: 'exchange', destinations: ['exchange', 'm365', 'gsuite', 'imap'], workloads: ['email', 'contact', 'calendar', 'task'] },
  { source: 'sharepoint', destinations: ['sharepoint', 'onedrive'], workloads: ['sites', 'document'] },
  { source: 'onedrive', destinations: ['onedrive', 'sharepoint'], workloads: ['document'] },
  { source: 'notes', destinations: ['m365', 'gsuite', 'imap'], workloads: ['email', 'contact', 'calendar'] },
  { source: 'vault', destinations: ['archive', 'm365'], workloads: ['email'] },
  { source: 'archive', destinations: ['vault', 'gsuite', 'archive'], workloads: ['email'] },
  { source: 'imap', destinations: ['imap', 'm365', 'gsuite'], workloads: ['email'] },
  { source: 'zimbra', destinations: ['m365', 'gsuite', 'imap', 'exchange'], workloads: ['email', 'contact', 'calendar'] },
];

/** The workload groups in the order the workloads step draws them, with their captions. */
export const workloadCaptions: readonly { id: WorkloadId; caption: string }[] = [
  { id: 'users', caption: 'Users' },
  { id: 'email', caption: 'Email' },
  { id: 'document', caption: 'Document' },
  { id: 'contact', caption: 'Contact' },
  { id: 'calendar', caption: 'Calendar' },
  { id: 'task', caption: 'Task' },
  { id: 'teams', caption: 'Teams' },
  { id: 'groups', caption: 'Groups' },
  { id: 'sites', caption: 'Sites' },
  { id: 'public_folders', caption: 'Public Folders' },
];

/** The ids the frame accepts before it offers the Users tab. */
export const knownPlatformIds: readonly string[] = [
  'm365', 'gsuite', 'exchange', 'imap', 'notes', 'zimbra', 'archive', 'sharepoint', 'onedrive', 'vault',
];

type MaybeId = string | null | undefined;

export function destinationsFor(source: MaybeId): PlatformId[] {
  if (!source) return [];
  const row = platformPairs.find((pair) => pair.source === source);
  return row ? [...row.destinations] : [];
}

/** The workload groups offered for a pair; the first matching rule decides. */
export function workloadsFor(source: MaybeId, destination: MaybeId): WorkloadId[] {
  if (!source || !destination) return [];
  if (source === 'm365' && destination === 'gsuite') return ['email', 'document', 'contact', 'calendar'];
  if (source === 'm365' && destination === 'm365') return ['users', 'teams', 'groups', 'sites', 'public_folders'];
  if (destination === 'imap') return ['email'];
  if (source === 'sharepoint' && destination === 'onedrive') return ['document'];
  const row = platformPairs.find((pair) => pair.source === source);
  return row ? [...row.workloads] : [];
}

export function catalogEntry(id: MaybeId): PlatformEntry | undefined {
  return platformCatalog.find((entry) => entry.id === id);
}

export function bothPlatformsKnown(source: MaybeId, destination: MaybeId): boolean {
  return knownPlatformIds.includes(source ?? '') && knownPlatformIds.includes(destination ?? '');
}
