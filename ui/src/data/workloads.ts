// The two objects of the workloads step, their defaults and the rules a platform pair imposes.
// The run step sends both unchanged to start_migration, so keys and key order are part of the contract.
import { platformCatalog, type WorkloadId } from './platforms';

export type WorkloadGroup = Record<string, boolean | string>;
export type Workloads = Record<WorkloadId, WorkloadGroup>;

const FROM = '2020-01-01';
const TO = '2020-04-29';

export function defaultWorkloads(): Workloads {
  return {
    users: {
      enabled: true, user: true, userCreation: true, category: true,
      email: true, emailDateFilter: false, emailFrom: FROM, emailTo: TO,
      document: true, documentDateFilter: false, documentFrom: FROM, documentTo: TO,
      documentPermissions: true, documentGroupMapping: true,
      calendar: true, calendarDateFilter: false, calendarFrom: FROM, calendarTo: TO,
      calendarGroupMapping: false,
      task: true, taskDateFilter: false, taskFrom: FROM, taskTo: TO,
      contact: true, contactDateFilter: false, contactFrom: FROM, contactTo: TO,
      chat: true,
    },
    email: { enabled: true, dateFilter: false, from: FROM, to: TO },
    document: { enabled: true, dateFilter: false, from: FROM, to: TO, permissions: true, groupMapping: true },
    contact: { enabled: true, dateFilter: false, from: FROM, to: TO },
    calendar: { enabled: true, dateFilter: false, from: FROM, to: TO, groupMapping: false },
    task: { enabled: true, dateFilter: false, from: FROM, to: '2021-09-01' },
    teams: { enabled: true, teamCreation: true, channelCreation: true, messageMigration: true, files: true },
    groups: { enabled: true, groupCreation: true, groupMember: true },
    sites: {
      enabled: true, docLibrary: true, genericList: true,
      docLibraryDateFilter: false, docLibraryFrom: FROM, docLibraryTo: TO,
      genericListDateFilter: false, genericListFrom: FROM, genericListTo: TO,
    },
    public_folders: {
      enabled: true, publicFolderEmail: true, publicFolderEmailDateFilter: false,
      publicFolderEmailFrom: FROM, publicFolderEmailTo: TO, publicFolderPermissions: true,
    },
  };
}

export interface AdvancedOptions {
  conflictResolution: 'skip' | 'overwrite' | 'keepBoth';
  migrateVersions: boolean;
  migrateDeleted: boolean;
  fullLogging: boolean;
  performanceMode: 'standard' | 'high' | 'adaptive';
  incrementalMode: boolean;
  skipFolders: string;
  scheduleEnabled: boolean;
  scheduleTime: string;
  scheduleFrequency: 'once' | 'daily' | 'weekly' | 'monthly';
}

export function defaultAdvancedOptions(): AdvancedOptions {
  return {
    conflictResolution: 'skip',
    migrateVersions: true,
    migrateDeleted: false,
    fullLogging: true,
    performanceMode: 'standard',
    incrementalMode: false,
    skipFolders: 'Trash, Junk, Deleted Items',
    scheduleEnabled: false,
    scheduleTime: '02:00',
    scheduleFrequency: 'once',
  };
}

// With Microsoft 365 as the destination these options are always on: the engine relies on the users
// group standing in for any workload box that is off there.
const M365_REQUIRED: Partial<Record<WorkloadId, readonly string[]>> = {
  users: ['enabled', 'user'],
  teams: ['enabled', 'teamCreation', 'channelCreation', 'messageMigration', 'files'],
  public_folders: ['publicFolderEmail'],
};

/** Whether a box or switch is locked on for this destination (drawn disabled, clicks ignored). */
export function isLockedOption(destination: string | null | undefined, group: WorkloadId, key: string): boolean {
  return destination === 'm365' && (M365_REQUIRED[group]?.includes(key) ?? false);
}

/** Turns off the groups a pair does not offer, then forces the options the destination requires. */
export function applyPairRules(workloads: Workloads, offered: readonly WorkloadId[], destination: string | null | undefined): Workloads {
  const next = { ...workloads };
  for (const id of Object.keys(next) as WorkloadId[]) {
    if (!offered.includes(id)) next[id] = { ...next[id], enabled: false };
  }
  if (destination === 'm365') {
    for (const [id, keys] of Object.entries(M365_REQUIRED) as [WorkloadId, string[]][]) {
      next[id] = { ...next[id] };
      for (const key of keys) next[id][key] = true;
    }
  }
  return next;
}

/** Flips one flag, unless the destination locks it. */
export function toggleWorkloadOption(workloads: Workloads, destination: string | null | undefined, group: WorkloadId, key: string): Workloads {
  if (isLockedOption(destination, group, key)) return workloads;
  return { ...workloads, [group]: { ...workloads[group], [key]: !workloads[group][key] } };
}

export function setWorkloadValue(workloads: Workloads, group: WorkloadId, key: string, value: string): Workloads {
  return { ...workloads, [group]: { ...workloads[group], [key]: value } };
}

/** The workloads step's own list of names and icons for its header. */
export const platformLabels: readonly { id: string; name: string; icon: string }[] = platformCatalog.map(({ id, name, icon }) => ({ id, name, icon }));
