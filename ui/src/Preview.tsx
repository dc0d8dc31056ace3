import { pageLabel, passageParts } from "./snippet";
import { FileImage, FileText, FolderOpen, ExternalLink, X } from "lucide-react";
import { useEffect, useState, type KeyboardEvent } from "react";
import { getFilePreview } from "./bridge";
import { PLACEHOLDER_DELAY_MS, PreviewMemory, REQUEST_DELAY_MS, pictureLabel, previewFacts, textNote } from "./preview";
import type { FilePreview, FileRecord } from "./types";

/** Previews fetched while the window lives, per file as the list shows it. */
const memory = new PreviewMemory(100);

type Loaded =
  | { state: "loading" }
  | { state: "ready"; preview: FilePreview }
  | { state: "failed"; message: string };

/**
 * The selected row's preview, fetched only for it; a later selection wins over an answer still
 * on its way, and nothing here ever waits in the way of the list.
 */
function usePreview(file: FileRecord): Loaded {
  const known = memory.get(file);
  const [loaded, setLoaded] = useState<{ key: string; value: Loaded } | null>(null);
  const key = PreviewMemory.key(file);
  useEffect(() => {
    if (memory.get(file)) return;
    let live = true;
    const timer = setTimeout(() => {
      getFilePreview(file.path).then(
        (preview) => {
          memory.set(file, preview);
          if (live) setLoaded({ key, value: { state: "ready", preview } });
        },
        (failure: unknown) => {
          const message = failure instanceof Error ? failure.message : String(failure);
          if (live) setLoaded({ key, value: { state: "failed", message } });
        },
      );
    }, REQUEST_DELAY_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
    // The key names the file as shown; the record object itself may be a new one each render.
  }, [key]);
  if (known) return { state: "ready", preview: known };
  if (loaded && loaded.key === key) return loaded.value;
  return { state: "loading" };
}

/** Shown only once a preview has taken a moment, so a quick one never flickers. */
function Placeholder() {
  const [shown, setShown] = useState(false);
  useEffect(() => {
    const timer = setTimeout(() => setShown(true), PLACEHOLDER_DELAY_MS);
    return () => clearTimeout(timer);
  }, []);
  return (
    <div className="preview-picture preview-placeholder" role="status">
      {shown && <span>Preparing a preview…</span>}
    </div>
  );
}

function Picture({ file, loaded }: { file: FileRecord; loaded: Loaded }) {
  if (loaded.state === "loading") return <Placeholder />;
  if (loaded.state === "ready" && loaded.preview.thumbnail) {
    return (
      <div className="preview-picture">
        <img src={loaded.preview.thumbnail} alt={pictureLabel(loaded.preview)} />
      </div>
    );
  }
  // Not pictured (a drawing, a broken file): the type's icon.
  const image = loaded.state === "ready" && loaded.preview.kind === "image";
  const Icon = image ? FileImage : FileText;
  return (
    <div className="preview-picture preview-type-icon" aria-hidden="true">
      <Icon size={56} strokeWidth={1.25} />
      <span>{file.extension ? `.${file.extension.toLowerCase()}` : "file"}</span>
    </div>
  );
}

export interface PreviewPanelProps {
  file: FileRecord;
  open: (path: string) => Promise<void>;
  reveal: (path: string) => Promise<void>;
  onClose: () => void;
}

/** The panel beside the results: a picture of the selected file, its facts, Open and Reveal. */
export function PreviewPanel({ file, open, reveal, onClose }: PreviewPanelProps) {
  const loaded = usePreview(file);
  const preview = loaded.state === "ready" ? loaded.preview : null;
  const note = preview ? textNote(preview) : null;
  const onKeyDown = (event: KeyboardEvent<HTMLElement>) => {
    if (event.key !== "Escape") return;
    event.preventDefault();
    onClose();
  };
  return (
    <aside className="preview" aria-label={`Preview of ${file.name}`} onKeyDown={onKeyDown}>
      <div className="preview-head">
        <h3 className="preview-name" title={file.name}>
          {file.name}
        </h3>
        <button type="button" className="icon-button" title="Close preview" aria-label="Close preview" onClick={onClose}>
          <X size={16} aria-hidden="true" />
        </button>
      </div>
      <Picture file={file} loaded={loaded} />
      <div className="preview-actions">
        <button type="button" className="button primary" onClick={() => void open(file.path)}>
          <ExternalLink size={16} aria-hidden="true" />
          Open
        </button>
        <button type="button" className="button ghost" onClick={() => void reveal(file.path)}>
          <FolderOpen size={16} aria-hidden="true" />
          Reveal in folder
        </button>
      </div>
      {loaded.state === "failed" && <p className="preview-failed">{loaded.message}</p>}
      {preview && (
        <>
          <dl className="preview-facts">
            {previewFacts(preview).map((fact) => (
              <div key={fact.label} className="preview-fact">
                <dt>{fact.label}</dt>
                <dd>{fact.value}</dd>
              </div>
            ))}
          </dl>
          {file.snippet && (
            // Where the words were found, before the document's opening lines.
            <section className="preview-lines" aria-label="Where the words are">
              <h4 className="preview-lines-title">{pageLabel(file.page) ? `Found on ${pageLabel(file.page)}` : "Found in the text"}</h4>
              <p>
                {passageParts(file.snippet, file.words ?? []).map((part, at) =>
                  part.hit ? <mark key={at}>{part.text}</mark> : <span key={at}>{part.text}</span>,
                )}
              </p>
            </section>
          )}
          {preview.first_lines && (
            <section className="preview-lines" aria-label="First lines">
              <h4 className="preview-lines-title">First lines</h4>
              <p>{preview.first_lines}</p>
            </section>
          )}
          {note && <p className="muted small">{note}</p>}
        </>
      )}
      <div className="preview-path">
        <span className="preview-path-label">Location</span>
        <span className="preview-path-text">{file.path}</span>
      </div>
    </aside>
  );
}
