// The Settings dialog's part about reading inside documents: on or off, and per added folder.
// Each box saves at once (it does not wait for the dialog's Save, which belongs to the AI
// set-up and is not there when the environment sets AI up).
import { useEffect, useState } from "react";
import * as core from "./bridge";
import { documentTypesText, withFolderRead, type DocumentSettings } from "./settings";
import type { ScanRoot } from "./types";

function messageOf(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  return typeof failure === "string" ? failure : String(failure);
}

export function DocumentReading({ open }: { open: boolean }) {
  const [documents, setDocuments] = useState<DocumentSettings | null>(null);
  const [roots, setRoots] = useState<ScanRoot[]>([]);
  const [problem, setProblem] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    if (!open) return;
    let current = true;
    setProblem(null);
    Promise.all([core.getSettings(), core.listScanRoots()])
      .then(([settings, added]) => {
        if (!current) return;
        setDocuments(settings.documents ?? null);
        setRoots(added);
      })
      .catch((failure) => current && setProblem(messageOf(failure)));
    return () => {
      current = false;
    };
  }, [open]);

  if (!documents) return problem ? <p className="settings-result failed">{problem}</p> : null;

  const save = async (next: DocumentSettings) => {
    setBusy(true);
    setProblem(null);
    try {
      const saved = await core.saveDocumentSettings(next);
      setDocuments(saved.documents ?? next);
    } catch (failure) {
      setProblem(messageOf(failure));
    } finally {
      setBusy(false);
    }
  };

  return (
    <fieldset className="settings-fields settings-documents" disabled={busy}>
      <legend className="field-label">Documents</legend>
      <label className="settings-check">
        <input
          type="checkbox"
          checked={documents.read}
          onChange={(e) => void save({ ...documents, read: e.target.checked })}
        />
        Read inside documents
      </label>
      <p className="field-help">
        Corvina reads the text inside {documentTypesText(documents.types ?? [])}, so that you can find them by what
        they say. The text stays in the index on this computer; nothing is sent anywhere. The AI service,
        when you set one up, sees file names only, never what a document says.
      </p>
      {documents.read && roots.length > 0 && (
        <div className="settings-document-folders" role="group" aria-label="Added folders whose documents are read">
          <span className="field-help">Added folders whose documents are read:</span>
          {roots.map((root) => (
            <label key={root.id} className="settings-check">
              <input
                type="checkbox"
                checked={!documents.skipped_folders.includes(root.path)}
                onChange={(e) =>
                  void save({ ...documents, skipped_folders: withFolderRead(documents.skipped_folders, root.path, e.target.checked) })
                }
              />
              <span className="settings-document-folder">{root.path}</span>
            </label>
          ))}
        </div>
      )}
      {problem && <p className="settings-result failed">{problem}</p>}
    </fieldset>
  );
}
