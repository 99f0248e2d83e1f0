// First wizard step: the source (the IMAP server is the one offered) and the destinations the
// pairing table allows for it.
import { useEffect } from 'react';
import { destinationsFor, platformCatalog, type PlatformEntry } from '../data/platforms';
import { StepFooter } from '../components/StepFooter';

const OFFERED_SOURCE = 'imap';

export interface PlatformCardProps {
  platform: PlatformEntry;
  isSelected: boolean;
  onClick: () => void;
}

export function PlatformCard({ platform, isSelected, onClick }: PlatformCardProps) {
  return (
    <button
      type="button"
      data-platform={platform.id}
      aria-pressed={isSelected}
      onClick={onClick}
      className={`flex w-full items-center gap-3 rounded-win-md border p-3 text-left transition-colors duration-150 ${
        isSelected
          ? 'border-win-blue bg-win-blue/5 dark:bg-win-blue/15'
          : 'border-win-gray-300 hover:bg-win-gray-100/60 dark:border-win-gray-700 dark:hover:bg-win-gray-800/60'
      }`}
    >
      <span className={`flex size-4 shrink-0 items-center justify-center rounded-full border ${isSelected ? 'border-win-blue' : 'border-win-gray-400'}`}>
        {isSelected && <span className="size-2 rounded-full bg-win-blue" />}
      </span>
      <span className="flex size-7 shrink-0 items-center justify-center">
        {platform.icon.endsWith('.svg') ? (
          <img src={platform.icon} alt="" className="size-7 object-contain" />
        ) : (
          <span style={{ color: platform.color }}>{platform.icon}</span>
        )}
      </span>
      <span className="min-w-0">
        <span className={`block truncate text-[12px] font-black ${isSelected ? 'text-win-blue' : ''}`}>{platform.name}</span>
        <span className="block truncate text-[7px] uppercase tracking-tight text-win-gray-600 dark:text-win-gray-400">{platform.description}</span>
      </span>
    </button>
  );
}

export interface PlatformSelectStepProps {
  onNext: () => void;
  onBack: () => void;
  selectedSource: string | null;
  setSelectedSource: (value: string | null) => void;
  selectedDestination: string | null;
  setSelectedDestination: (value: string | null) => void;
}

function SectionHeader({ badge, caption, note, dark }: { badge: string; caption: string; note: string; dark?: boolean }) {
  return (
    <div className="mb-2 flex items-center gap-2">
      <span className={`flex size-6 items-center justify-center rounded-full text-[10px] font-black text-white ${dark ? 'bg-win-gray-700' : 'bg-win-blue'}`}>{badge}</span>
      <span className="text-[11px] font-black uppercase tracking-widest">{caption}</span>
      <span className="ml-auto text-[10px] italic text-win-gray-600 dark:text-win-gray-400">{note}</span>
    </div>
  );
}

export function PlatformSelectStep({
  onNext, onBack, selectedSource, setSelectedSource, selectedDestination, setSelectedDestination,
}: PlatformSelectStepProps) {
  const allowed = destinationsFor(selectedSource);

  // The one offered source is drawn selected, so the wizard's source is made to match it: the
  // following steps then go by what the user sees here.
  useEffect(() => {
    if (selectedSource !== OFFERED_SOURCE) setSelectedSource(OFFERED_SOURCE);
  }, [selectedSource, setSelectedSource]);

  // Keep the destination one that the source allows.
  useEffect(() => {
    const destinations = destinationsFor(selectedSource);
    if (!selectedDestination || !destinations.includes(selectedDestination as never)) {
      setSelectedDestination(destinations[0] ?? null);
    }
    // Only a change of source re-checks; a click on an allowed card needs no correction.
  }, [selectedSource]);

  const sources = platformCatalog.filter((p) => p.id === OFFERED_SOURCE);
  const destinations = platformCatalog.filter((p) => allowed.includes(p.id));

  return (
    <div className="flex h-full flex-col" data-testid="platform-step">
      <div className="mb-4">
        <h1 className="text-xl font-black tracking-tight">Configuration Node</h1>
        <p className="text-[10px] uppercase text-win-gray-600 dark:text-win-gray-400">Initialize source and destination infrastructure parameters.</p>
      </div>
      <div className="min-h-0 flex-1 space-y-5 overflow-y-auto">
        <section data-testid="source-section">
          <SectionHeader badge="01" caption="Source" note="Infrastructure auto-detection layer: 0.2.4ms latency" />
          <div className="rounded-win-md border border-win-gray-200 bg-white p-3 dark:border-win-gray-800 dark:bg-win-gray-900">
            <div className="grid w-[320px] grid-cols-1 gap-2">
              {sources.map((platform) => (
                <PlatformCard
                  key={platform.id}
                  platform={platform}
                  isSelected
                  onClick={() => {
                    if (selectedSource !== OFFERED_SOURCE) setSelectedSource(OFFERED_SOURCE);
                  }}
                />
              ))}
            </div>
          </div>
        </section>
        <section data-testid="destination-section">
          <SectionHeader badge="02" caption="Destination" note="Verification stream synchronization active" dark />
          <div className="rounded-win-md border border-win-gray-200 bg-white p-3 dark:border-win-gray-800 dark:bg-win-gray-900">
            <div className="grid grid-cols-3 gap-2">
              {destinations.map((platform) => (
                <PlatformCard
                  key={platform.id}
                  platform={platform}
                  isSelected={platform.id === selectedDestination}
                  onClick={() => setSelectedDestination(platform.id)}
                />
              ))}
            </div>
          </div>
        </section>
      </div>
      <StepFooter onBack={onBack} backDisabled onNext={onNext} nextDisabled={!selectedSource || !selectedDestination} />
    </div>
  );
}
