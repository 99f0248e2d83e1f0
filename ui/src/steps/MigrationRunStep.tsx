// Placeholder for the run screen: it keeps the wizard's way back and into a new migration.
import { StepFooter } from '../components/StepFooter';

export interface MigrationRunStepProps {
  onBack: () => void;
  onNewMigration: () => void;
}

export function MigrationRunStep({ onBack, onNewMigration }: MigrationRunStepProps) {
  return (
    <div className="flex h-full flex-col">
      <h1 className="text-xl font-black tracking-tight">Migration</h1>
      <div className="flex-1" />
      <StepFooter onBack={onBack} onNext={onNewMigration} nextLabel="New Migration" />
    </div>
  );
}
