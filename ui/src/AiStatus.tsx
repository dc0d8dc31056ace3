import { Settings as Gear, Sparkles } from "lucide-react";
import { createContext, useCallback, useContext, useEffect, useState, type ReactNode } from "react";
import * as core from "./bridge";
import { PILL_ACTIVE, PILL_LOCAL, aiActive, type AiSettings, type Settings } from "./settings";

/** What every view may know of the AI set-up: whether it is used, and how to change it. */
export interface AiStatus {
  /** None until the core has answered. */
  ai: AiSettings | null;
  active: boolean;
  dialogOpen: boolean;
  openSettings: () => void;
  closeSettings: () => void;
  saved: (settings: Settings) => void;
}

const AiStatusContext = createContext<AiStatus>({
  ai: null,
  active: false,
  dialogOpen: false,
  openSettings: () => {},
  closeSettings: () => {},
  saved: () => {},
});

/**
 * The set-up as the page knows it. Read once the start-up calls are done (so they keep their
 * order), and replaced by the core's answer to every save.
 */
export function useAiSettingsState(startupLoading: boolean, showError: (failure: unknown) => void): AiStatus {
  const [ai, setAi] = useState<AiSettings | null>(null);
  const [dialogOpen, setDialogOpen] = useState(false);
  useEffect(() => {
    if (startupLoading) return;
    let current = true;
    core.getSettings().then(
      (settings) => current && setAi(settings.ai),
      (failure: unknown) => current && showError(failure),
    );
    return () => {
      current = false;
    };
  }, [startupLoading, showError]);
  const openSettings = useCallback(() => setDialogOpen(true), []);
  const closeSettings = useCallback(() => setDialogOpen(false), []);
  const saved = useCallback((settings: Settings) => setAi(settings.ai), []);
  return { ai, active: aiActive(ai), dialogOpen, openSettings, closeSettings, saved };
}

export function AiStatusProvider({ value, children }: { value: AiStatus; children: ReactNode }) {
  return <AiStatusContext.Provider value={value}>{children}</AiStatusContext.Provider>;
}

export function useAiStatus(): AiStatus {
  return useContext(AiStatusContext);
}

/**
 * Beside the search button: "AI assistance active" only when a route is set up; otherwise
 * "Local search rules", a button that opens Settings. Nothing is shown until the core answered.
 */
export function AiPill() {
  const status = useAiStatus();
  if (!status.ai) return null;
  if (status.active) {
    return (
      <span className="pill">
        <Sparkles size={14} aria-hidden="true" />
        {PILL_ACTIVE}
      </span>
    );
  }
  return (
    <button type="button" className="pill pill-button pill-local" title="Set up AI in Settings" onClick={status.openSettings}>
      <Gear size={14} aria-hidden="true" />
      {PILL_LOCAL}
    </button>
  );
}
