// Placeholder for the identity map: it keeps the wizard's way forward and back.
import { StepFooter } from '../components/StepFooter';

export interface IdentityMapStepProps {
  onNext: () => void;
  onBack: () => void;
}

export function IdentityMapStep({ onNext, onBack }: IdentityMapStepProps) {
  return (
    <div className="flex h-full flex-col">
      <h1 className="text-xl font-black tracking-tight">Identity Map</h1>
      <div className="flex-1" />
      <StepFooter onBack={onBack} onNext={onNext} />
    </div>
  );
}
