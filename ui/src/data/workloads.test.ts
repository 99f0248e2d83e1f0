import { describe, expect, it } from 'vitest';
import { workloadsFor, type WorkloadId } from './platforms';
import { applyPairRules, defaultWorkloads, isLockedOption, toggleWorkloadOption } from './workloads';

const ALL: WorkloadId[] = ['users', 'email', 'document', 'contact', 'calendar', 'task', 'teams', 'groups', 'sites', 'public_folders'];

const enabledGroups = (source: string, destination: string) => {
  const w = applyPairRules(defaultWorkloads(), workloadsFor(source, destination), destination);
  return ALL.filter((id) => w[id].enabled === true);
};

describe('applyPairRules', () => {
  const cases: [string, string, WorkloadId[]][] = [
    ['imap', 'imap', ['email']],
    // Microsoft 365 forces users and teams on, whether or not the pair offers them.
    ['imap', 'm365', ['users', 'email', 'teams']],
    ['m365', 'm365', ['users', 'teams', 'groups', 'sites', 'public_folders']],
    ['exchange', 'gsuite', ['email', 'contact', 'calendar', 'task']],
    ['', '', []],
    ['', 'm365', ['users', 'teams']],
  ];
  it.each(cases)('%j to %j leaves %j enabled', (source, destination, expected) => {
    expect(enabledGroups(source, destination)).toEqual(expected);
  });

  it('forces the required keys for Microsoft 365 and keeps the other keys of disabled groups', () => {
    const w = applyPairRules(defaultWorkloads(), ['email'], 'm365');
    expect(w.users).toMatchObject({ enabled: true, user: true });
    expect(w.teams).toEqual({ enabled: true, teamCreation: true, channelCreation: true, messageMigration: true, files: true });
    expect(w.public_folders).toMatchObject({ enabled: false, publicFolderEmail: true, publicFolderPermissions: true });
    expect(w.document).toMatchObject({ enabled: false, permissions: true, from: '2020-01-01' });
  });

  it('keeps the key order the engine reads', () => {
    const w = applyPairRules(defaultWorkloads(), ['email'], 'imap');
    expect(Object.keys(w)).toEqual(ALL);
  });
});

describe('workload locks for destination m365', () => {
  const cases: [WorkloadId, string, boolean][] = [
    ['users', 'enabled', true],
    ['users', 'user', true],
    ['users', 'userCreation', false],
    ['teams', 'enabled', true],
    ['teams', 'teamCreation', true],
    ['teams', 'channelCreation', true],
    ['teams', 'messageMigration', true],
    ['teams', 'files', true],
    ['public_folders', 'publicFolderEmail', true],
    ['public_folders', 'enabled', false],
    ['email', 'enabled', false],
    ['calendar', 'groupMapping', false],
  ];
  it.each(cases)('%s.%s locked: %j', (group, key, locked) => {
    expect(isLockedOption('m365', group, key)).toBe(locked);
    const before = defaultWorkloads();
    const after = toggleWorkloadOption(before, 'm365', group, key);
    expect(after[group][key]).toBe(locked ? before[group][key] : !before[group][key]);
  });

  it('locks nothing for other destinations', () => {
    for (const [group, key] of [['users', 'enabled'], ['teams', 'files'], ['public_folders', 'publicFolderEmail']] as const) {
      expect(isLockedOption('gsuite', group, key)).toBe(false);
      expect(toggleWorkloadOption(defaultWorkloads(), 'imap', group, key)[group][key]).toBe(false);
    }
  });
});
