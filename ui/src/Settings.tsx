import { KeyRound, Settings as Gear } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import * as core from "./bridge";
import { DocumentReading } from "./DocumentReading";
import { Thinking } from "./Logo";
import {
  DEFAULT_MODEL,
  KEYRING_REFUSED_NOTE,
  NO_KEYRING_NOTE,
  OFFICE_NETWORK_AGREEMENT,
  PUBLIC_OPENAI_ROOT,
  ROUTES,
  formFromSettings,
  formProblem,
  keyStatus,
  needsOfficeAgreement,
  saveRequest,
  testRequest,
  testResultText,
  type AiSettings,
  type AiTestResult,
  type Settings,
  type SettingsForm,
} from "./settings";

function messageOf(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  return typeof failure === "string" ? failure : String(failure);
}

/** The gear in the header that opens the dialog. */
/** An address of the dialog: a URL field with its help text below it. */
function AddressField(props: {
  id: string;
  label: string;
  value: string;
  placeholder: string;
  help: string;
  onChange: (value: string) => void;
}) {
  return (
    <div className="field">
      <label className="field-label" htmlFor={props.id}>
        {props.label}
      </label>
      <input
        id={props.id}
        aria-describedby={`${props.id}-help`}
        className="input"
        type="url"
        value={props.value}
        placeholder={props.placeholder}
        spellCheck={false}
        onChange={(e) => props.onChange(e.target.value)}
      />
      <span className="field-help" id={`${props.id}-help`}>
        {props.help}
      </span>
    </div>
  );
}

/** The agreement plain http on the office network needs, said in plain words. */
function OfficeNetworkBox({ checked, onChange }: { checked: boolean; onChange: (checked: boolean) => void }) {
  return (
    <label className="settings-check office-network">
      <input type="checkbox" checked={checked} onChange={(e) => onChange(e.target.checked)} />
      <span>{OFFICE_NETWORK_AGREEMENT}</span>
    </label>
  );
}

export function SettingsButton({ onOpen }: { onOpen: () => void }) {
  return (
    <button type="button" className="icon-button settings-button" aria-label="Settings" title="Settings" onClick={onOpen}>
      <Gear size={18} aria-hidden="true" />
    </button>
  );
}

export interface SettingsDialogProps {
  open: boolean;
  ai: AiSettings | null;
  onClose: () => void;
  /** The core's answer after a save: the page's view of the set-up from now on. */
  onSaved: (settings: Settings) => void;
}

type Status =
  | { kind: "idle" }
  | { kind: "busy"; text: string }
  | { kind: "tested"; result: AiTestResult }
  | { kind: "failed"; message: string };

/**
 * The Settings dialog: how Corvina reaches an AI. A native <dialog> keeps focus inside and
 * closes on Escape. The key field is write-only: it starts empty and a saved key is only
 * ever described, never shown.
 */
export function SettingsDialog({ open, ai, onClose, onSaved }: SettingsDialogProps) {
  const ref = useRef<HTMLDialogElement>(null);
  const [form, setForm] = useState<SettingsForm | null>(null);
  const [status, setStatus] = useState<Status>({ kind: "idle" });
  const [keyringRefused, setKeyringRefused] = useState(false);

  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    if (open && ai && !dialog.open) {
      setForm(formFromSettings(ai));
      setStatus({ kind: "idle" });
      setKeyringRefused(false);
      dialog.showModal();
    } else if (!open && dialog.open) {
      dialog.close();
    }
  }, [open, ai]);

  const locked = !!ai?.from_environment;
  const problem = form && ai && !locked ? formProblem(form, ai) : null;
  const busy = status.kind === "busy";
  const edit = (change: Partial<SettingsForm>) => {
    setForm((current) => (current ? { ...current, ...change } : current));
    if (status.kind !== "busy") setStatus({ kind: "idle" });
  };

  /** Saves the form; answers false (and says why) when the core refused it. */
  const save = async (): Promise<boolean> => {
    if (!form || !ai || locked) return true;
    setStatus({ kind: "busy", text: "Saving" });
    try {
      const saved = await core.saveSettings(saveRequest(form, ai, keyringRefused));
      onSaved(saved);
      setForm(formFromSettings(saved.ai));
      setStatus({ kind: "idle" });
      return true;
    } catch (failure) {
      const message = messageOf(failure);
      if (core.codeOf(failure) === core.KEYRING_REFUSED) setKeyringRefused(true);
      setStatus({ kind: "failed", message });
      return false;
    }
  };

  const saveAndClose = async () => {
    if (await save()) onClose();
  };

  // What is tested is what the dialog shows, without saving it: Cancel still leaves the saved
  // set-up as it was. A set-up from the environment is tested as it is.
  const testConnection = async () => {
    if (!form || !ai) return;
    setStatus({ kind: "busy", text: "Testing the connection" });
    try {
      const result = await core.testAi(locked ? undefined : testRequest(form, ai));
      setStatus({ kind: "tested", result });
    } catch (failure) {
      setStatus({ kind: "failed", message: messageOf(failure) });
    }
  };

  return (
    <dialog
      ref={ref}
      className="modal settings-modal"
      aria-labelledby="settings-title"
      onCancel={(e) => {
        e.preventDefault();
        if (!busy) onClose();
      }}
    >
      {form && ai && (
        <form
          method="dialog"
          onSubmit={(e) => {
            e.preventDefault();
            void saveAndClose();
          }}
        >
          <h2 id="settings-title" className="modal-title">
            Settings
          </h2>
          <fieldset className="settings-routes" disabled={locked || busy}>
            <legend className="field-label">AI assistance</legend>
            {locked && (
              <p className="settings-note">
                Set by the environment (CORVINA_API_BASE_URL and the OPENAI_ variables). Change it there, or
                remove those variables to choose here.
              </p>
            )}
            {ROUTES.map((route) => (
              <label key={route.value} className="settings-route">
                <input
                  type="radio"
                  name="ai-route"
                  aria-label={route.label}
                  aria-describedby={`settings-route-${route.value}`}
                  value={route.value}
                  checked={form.route === route.value}
                  onChange={() => edit({ route: route.value })}
                />
                <span>
                  <strong>{route.label}</strong>
                  <span className="muted" id={`settings-route-${route.value}`}>
                    {route.help}
                  </span>
                </span>
              </label>
            ))}
          </fieldset>

          {form.route === "openai" && (
            <fieldset className="settings-fields" disabled={locked || busy}>
              <AddressField
                id="settings-server"
                label="Server address"
                value={locked ? ai.base_url ?? "" : form.serverUrl}
                placeholder={PUBLIC_OPENAI_ROOT}
                onChange={(serverUrl) => edit({ serverUrl })}
                help="As the server's instructions write it for OpenAI clients, /v1 included, for example http://127.0.0.1:8080/v1. Empty means OpenAI itself."
              />
              {!locked && needsOfficeAgreement(form) && (
                <OfficeNetworkBox checked={form.officeNetwork} onChange={(officeNetwork) => edit({ officeNetwork })} />
              )}
              <label className="field">
                <span className="field-label">Model</span>
                <input
                  className="input"
                  type="text"
                  value={locked ? ai.model ?? "" : form.model}
                  placeholder={DEFAULT_MODEL}
                  spellCheck={false}
                  onChange={(e) => edit({ model: e.target.value })}
                />
              </label>
              <div className="field">
                <label className="field-label" htmlFor="settings-key">
                  API key
                </label>
                <input
                  id="settings-key"
                  aria-describedby="settings-key-status"
                  className="input"
                  type="password"
                  autoComplete="off"
                  value={form.apiKey}
                  disabled={form.removeKey}
                  placeholder={ai.key_saved ? "Leave empty to keep the saved key" : "Only if the server needs one"}
                  onChange={(e) => edit({ apiKey: e.target.value })}
                />
                <span className="field-help key-status" id="settings-key-status">
                  <KeyRound size={14} aria-hidden="true" />
                  {form.removeKey ? "The saved key will be removed." : keyStatus(ai)}
                </span>
              </div>
              {!locked && ai.key_saved && (
                <label className="settings-check">
                  <input
                    type="checkbox"
                    checked={form.removeKey}
                    onChange={(e) => edit({ removeKey: e.target.checked, apiKey: "" })}
                  />
                  Remove the saved key
                </label>
              )}
              {!locked && !ai.keyring_available && <p className="settings-note">{NO_KEYRING_NOTE}</p>}
              {!locked && ai.keyring_available && keyringRefused && (
                <p className="settings-note">{KEYRING_REFUSED_NOTE}</p>
              )}
            </fieldset>
          )}

          {form.route === "service" && (
            <fieldset className="settings-fields" disabled={locked || busy}>
              <AddressField
                id="settings-service"
                label="Service address"
                value={locked ? ai.base_url ?? "" : form.serviceUrl}
                placeholder={ai.built_in_service_url ?? "https://ai.example.com/prod"}
                onChange={(serviceUrl) => edit({ serviceUrl })}
                help={
                  ai.built_in_service_url
                    ? "Empty uses the service this copy of Corvina came with."
                    : "The address of a Corvina AI service that someone runs for your office."
                }
              />
              {!locked && needsOfficeAgreement(form) && (
                <OfficeNetworkBox checked={form.officeNetwork} onChange={(officeNetwork) => edit({ officeNetwork })} />
              )}
            </fieldset>
          )}

          <DocumentReading open={open} />

          {problem && (
            <p className="settings-problem" role="alert">
              {problem}
            </p>
          )}
          <div className="settings-status" role="status">
            {status.kind === "busy" && (
              <span className="inline-status">
                <Thinking size={24} />
                {status.text}
              </span>
            )}
            {status.kind === "tested" && (
              <p className={status.result.ok ? "settings-result ok" : "settings-result failed"}>
                {testResultText(status.result)}
              </p>
            )}
            {status.kind === "failed" && <p className="settings-result failed">{status.message}</p>}
          </div>

          <div className="modal-actions settings-actions">
            <button
              type="button"
              className="button ghost"
              disabled={busy || !!problem || form.route === "off"}
              onClick={() => void testConnection()}
            >
              Test connection
            </button>
            <span className="settings-spacer" />
            <button type="button" className="button ghost" disabled={busy} onClick={onClose}>
              {locked ? "Close" : "Cancel"}
            </button>
            {!locked && (
              <button type="submit" className="button primary" disabled={busy || !!problem}>
                Save
              </button>
            )}
          </div>
        </form>
      )}
    </dialog>
  );
}
