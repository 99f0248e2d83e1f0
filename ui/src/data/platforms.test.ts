import { describe, expect, it } from 'vitest';
import { bothPlatformsKnown, destinationsFor, platformCatalog, platformPairs, workloadsFor } from './platforms';

describe('destinationsFor', () => {
  const cases: [string | null | undefined, string[]][] = [
    ['imap', ['imap', 'm365', 'gsuite']],
    ['zimbra', ['m365', 'gsuite', 'imap', 'exchange']],
    ['sharepoint', ['sharepoint', 'onedrive']],
    ['', []],
    [null, []],
    [undefined, []],
    ['pop3', []],
    ['IMAP', []],
  ];
  it.each(cases)('%j -> %j', (source, expected) => {
    expect(destinationsFor(source)).toEqual(expected);
  });

  it('hands out a copy, so callers cannot change the table', () => {
    destinationsFor('imap').push('vault');
    expect(destinationsFor('imap')).toEqual(['imap', 'm365', 'gsuite']);
  });
});

describe('workloadsFor', () => {
  const cases: [string | null, string | null, string[]][] = [
    ['', 'imap', []],
    ['imap', '', []],
    [null, null, []],
    ['m365', 'gsuite', ['email', 'document', 'contact', 'calendar']],
    ['m365', 'm365', ['users', 'teams', 'groups', 'sites', 'public_folders']],
    ['m365', 'imap', ['email']],
    ['exchange', 'imap', ['email']],
    ['exchange', 'm365', ['email', 'contact', 'calendar', 'task']],
    ['sharepoint', 'sharepoint', ['sites', 'document']],
    ['sharepoint', 'onedrive', ['document']],
    ['onedrive', 'sharepoint', ['document']],
    ['imap', 'exchange', ['email']],
    ['imap', 'm365', ['email']],
    ['gsuite', 'm365', ['email', 'document', 'contact', 'calendar', 'groups']],
    ['unknown', 'm365', []],
  ];
  it.each(cases)('%j to %j -> %j', (source, destination, expected) => {
    expect(workloadsFor(source, destination)).toEqual(expected);
  });
});

describe('tables', () => {
  it('pairs every catalogue platform, and only with catalogue platforms', () => {
    const ids = platformCatalog.map((p) => p.id);
    expect(platformPairs.map((p) => p.source)).toEqual(ids);
    for (const pair of platformPairs) for (const d of pair.destinations) expect(ids).toContain(d);
  });

  const known: [string | null, string | null, boolean][] = [
    ['imap', 'm365', true],
    [null, null, false],
    ['imap', null, false],
    ['imap', 'pop3', false],
  ];
  it.each(known)('bothPlatformsKnown(%j, %j) is %j', (s, d, expected) => {
    expect(bothPlatformsKnown(s, d)).toBe(expected);
  });
});
