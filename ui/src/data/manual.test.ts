import { describe, expect, it } from 'vitest';
import { afterSetupHeaderClick, badgeParts, guideFor, platformGuides } from './manual';
import { platformCatalog } from './platforms';

describe('guideFor', () => {
  const cases: [string, 'setup-source' | 'setup-dest', string | null, string | null, string][] = [
    ['no source', 'setup-source', null, null, 'Generic IMAP Server'],
    ['no destination', 'setup-dest', null, null, 'Generic IMAP Server'],
    ['IMAP source', 'setup-source', 'imap', 'gsuite', 'Generic IMAP Server'],
    ['Google destination', 'setup-dest', 'imap', 'gsuite', 'Google Workspace / Gmail API'],
    ['unknown id', 'setup-dest', 'imap', 'pop3', 'Microsoft 365 (Legacy & Modern)'],
    ['inherited name', 'setup-dest', 'imap', 'toString', 'Microsoft 365 (Legacy & Modern)'],
  ];
  it.each(cases)('%s', (_name, tab, source, destination, title) => {
    expect(guideFor(tab, source, destination).guide.title).toBe(title);
  });

  it('has a guide with at least one limitation for every platform of the catalogue', () => {
    for (const { id } of platformCatalog) {
      expect(Object.hasOwn(platformGuides, id), id).toBe(true);
      expect(platformGuides[id].limitations.length, id).toBeGreaterThan(0);
    }
    expect(platformGuides.vault.limitations).toHaveLength(1);
    expect(platformGuides.archive.limitations).toHaveLength(1);
  });
});

describe('badgeParts', () => {
  const cases: [string, { badge: boolean; text: string }[]][] = [
    ['plain', [{ badge: false, text: 'plain' }]],
    ['a `b` c', [{ badge: false, text: 'a ' }, { badge: true, text: 'b' }, { badge: false, text: ' c' }]],
    ['`x``y`', [{ badge: true, text: 'x' }, { badge: true, text: 'y' }]],
    ['lone ` tick', [{ badge: false, text: 'lone ` tick' }]],
    ['empty `` pair', [{ badge: false, text: 'empty `` pair' }]],
    ['names with `" * : < > ? / \\ |` skip', [{ badge: false, text: 'names with ' }, { badge: true, text: '" * : < > ? / \\ |' }, { badge: false, text: ' skip' }]],
  ];
  it.each(cases)('%j', (text, parts) => expect(badgeParts(text)).toEqual(parts));
});

describe('the setup group header', () => {
  const cases: [Parameters<typeof afterSetupHeaderClick>[0], boolean, ReturnType<typeof afterSetupHeaderClick>][] = [
    ['users', true, { tab: 'setup-source', expanded: false }],
    ['prereq', false, { tab: 'setup-source', expanded: true }],
    ['setup-dest', true, { tab: 'setup-dest', expanded: false }],
    ['setup-source', false, { tab: 'setup-source', expanded: true }],
  ];
  it.each(cases)('from %s (expanded %s)', (tab, expanded, after) => expect(afterSetupHeaderClick(tab, expanded)).toEqual(after));
});
