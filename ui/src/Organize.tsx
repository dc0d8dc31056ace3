import { AlertTriangle, ArrowRight, CircleCheck, FileText, ListChecks, RefreshCw, Settings, Sparkles } from "lucide-react";
import { useId, useState } from "react";
import { useAiStatus } from "./AiStatus";
import { Thinking } from "./Logo";
import type { OrganizeView as Page } from "./state/hooks";
import { canShowOlder, shownHistory } from "./state/organize";
import type { CleanupSuggestion, OrganizationAction } from "./types";
import { folderOf, formatCount, formatShortDate, formatSize } from "./format";
import { destinationOf, isStash, movedToText, shortenFolderLeft } from "./where";
import {
  actionLabel,
  dropEdit,
  editedSuggestion,
  fieldValue,
  fileCountText,
  fileDate,
  moreFilesText,
  recordEdit,
  shownFiles,
  scanErrorsTitle,
  type EditStore,
} from "./organize";

function GenerateButtons({ page }: { page: Page }) {
  const loading = page.suggestionsLoading;
  const ai = useAiStatus();
  return (
    <div className="button-row">
      {ai.active || !ai.ai ? (
        <button
          type="button"
          className="button ghost"
          disabled={loading}
          onClick={() => void page.loadSuggestions("ai")}
        >
          {loading ? (
            <>
              <Thinking size={24} />
              Reviewing files
            </>
          ) : (
            <>
              <Sparkles size={16} aria-hidden="true" />
              Generate suggestions
            </>
          )}
        </button>
      ) : (
        // Without AI nothing failed: the way on is the local rules or setting AI up.
        <button type="button" className="button ghost" onClick={ai.openSettings}>
          <Settings size={16} aria-hidden="true" />
          Set up AI
        </button>
      )}
      <button
        type="button"
        className="button ghost"
        disabled={loading}
        onClick={() => void page.loadSuggestions("local")}
      >
        <ListChecks size={16} aria-hidden="true" />
        Use local rules
      </button>
    </div>
  );
}

/** While cards show: ask the same source again, or the local rules. */
function AgainButtons({ page }: { page: Page }) {
  return (
    <div className="button-row cards-toolbar">
      <button
        type="button"
        className="button ghost"
        disabled={page.suggestionsLoading}
        onClick={() => void page.suggestAgain()}
      >
        <RefreshCw size={16} aria-hidden="true" />
        Suggest again
      </button>
      <button
        type="button"
        className="button ghost"
        disabled={page.suggestionsLoading}
        onClick={() => void page.loadSuggestions("local")}
      >
        <ListChecks size={16} aria-hidden="true" />
        Use local rules
      </button>
    </div>
  );
}

/** One file of a card: its name and folder, its date and size, and where accepting puts it. */
function CardFile({ page, file, sent }: { page: Page; file: CleanupSuggestion["files"][number]; sent: CleanupSuggestion }) {
  const folder = folderOf(file.path);
  const goes = destinationOf(sent, file);
  return (
    <li className="card-file">
      <button type="button" className="file-button" title={file.path} onClick={() => void page.reveal(file.path)}>
        <FileText size={14} aria-hidden="true" />
        <span className="file-where">
          <span className="ellipsis file-name">{file.name}</span>
          <span className="ellipsis small muted">{shortenFolderLeft(folder)}</span>
        </span>
        <span className="file-meta">
          <span>{fileDate(file.modified_at ?? file.created_at)}</span>
          <span className="file-size">{formatSize(file.size_bytes)}</span>
        </span>
      </button>
      {goes.kind === "folder" && (
        <span className="file-destination small" title={goes.path}>
          <ArrowRight size={12} aria-hidden="true" />
          <span className="visually-hidden">Goes to </span>
          <span className="ellipsis">{shortenFolderLeft(goes.path, 64)}</span>
        </span>
      )}
    </li>
  );
}

/** Every file the card would move: the first few, the rest behind "Show N more files". */
function CardFiles({ page, suggestion, sent }: { page: Page; suggestion: CleanupSuggestion; sent: CleanupSuggestion }) {
  const [expanded, setExpanded] = useState(false);
  const listId = useId();
  const { shown, hidden } = shownFiles(suggestion.files, expanded);
  const collapsible = hidden > 0 || expanded;
  return (
    <div className="card-files-block">
      <ul
        id={listId}
        className="card-files"
        aria-label={`Files it ${suggestion.action === "rename" ? "renames" : "moves"} (${fileCountText(suggestion.files.length)})`}
      >
        {shown.map((file) => (
          <CardFile key={file.path} page={page} file={file} sent={sent} />
        ))}
      </ul>
      {collapsible && (
        <button
          type="button"
          className="more-files"
          aria-expanded={expanded}
          aria-controls={listId}
          onClick={() => setExpanded((open) => !open)}
        >
          {expanded ? "Show fewer files" : moreFilesText(hidden)}
        </button>
      )}
    </div>
  );
}

/** The file a versions card leaves in place, with its date. */
function KeptFile({ page, file }: { page: Page; file: NonNullable<CleanupSuggestion["kept_file"]> }) {
  return (
    <p className="kept-file small">
      <CircleCheck size={14} aria-hidden="true" />
      <span>Keeps:</span>
      <button type="button" className="kept-name" title={file.path} onClick={() => void page.reveal(file.path)}>
        {file.name}
      </button>
      <span className="muted">· {fileDate(file.modified_at ?? file.created_at)}</span>
    </p>
  );
}

interface CardProps {
  page: Page;
  suggestion: CleanupSuggestion;
  edits: EditStore;
  onEdit: (field: "name" | "folder", value: string) => void;
  onAccept: () => void;
  onDismiss: () => void;
}

function SuggestionCard({ page, suggestion, edits, onEdit, onAccept, onDismiss }: CardProps) {
  const hasName = !!suggestion.suggested_name;
  const hasFolder = !!suggestion.suggested_folder;
  const applying = page.applyingId === suggestion.id;
  // Ids of suggestions hold paths (spaces, slashes): the heading gets an id of its own.
  const titleId = useId();
  const sent = editedSuggestion(suggestion, edits);
  const stash = isStash(suggestion.action);
  return (
    <article className="card suggestion-card" aria-labelledby={titleId}>
      <span className="action-label">{actionLabel(suggestion.action)}</span>
      <h3 id={titleId} className="card-title">
        {suggestion.title}
      </h3>
      {suggestion.reason && <p className="muted">{suggestion.reason}</p>}
      {suggestion.warning && <div className="warning-box">{suggestion.warning}</div>}
      {(hasName || hasFolder) && (
        <div className="idea-box">
          {hasName && (
            <label className="field">
              <span className="field-label">Name idea</span>
              <input
                className="input"
                type="text"
                value={fieldValue(suggestion, edits, "name")}
                onChange={(e) => onEdit("name", e.target.value)}
              />
            </label>
          )}
          {hasFolder && (
            <label className="field">
              <span className="field-label">Folder idea</span>
              <input
                className="input"
                type="text"
                value={fieldValue(suggestion, edits, "folder")}
                onChange={(e) => onEdit("folder", e.target.value)}
              />
            </label>
          )}
        </div>
      )}
      {suggestion.kept_file && <KeptFile page={page} file={suggestion.kept_file} />}
      {suggestion.files.length > 0 && <CardFiles page={page} suggestion={suggestion} sent={sent} />}
      {stash && suggestion.files.length > 0 && (
        <p className="small muted">Goes to the Corvina Stash folder, from where Revert brings it back.</p>
      )}
      <div className="button-row">
        <button
          type="button"
          className="button primary"
          disabled={page.applyingId !== null}
          onClick={onAccept}
        >
          {applying ? (
            <>
              <Thinking size={24} />
              Applying
            </>
          ) : (
            "Accept suggestion"
          )}
        </button>
        <button type="button" className="button ghost" onClick={onDismiss}>
          Not now
        </button>
      </div>
    </article>
  );
}

function SuggestionsPanel({ page }: { page: Page }) {
  const ai = useAiStatus();
  // Edits live as long as this view is shown.
  const [edits, setEdits] = useState<EditStore>({});

  const accept = (suggestion: CleanupSuggestion) => page.accept(editedSuggestion(suggestion, edits));

  let body;
  if (!page.suggestionsOpen) {
    body = (
      <>
        <p>
          Ask Corvina for practical reorganization ideas based on the indexed files. Nothing changes
          until you accept a suggestion.
        </p>
        <div className="button-row">
          <span className="pill">Group project files</span>
          <span className="pill">Stash old duplicates</span>
        </div>
        <GenerateButtons page={page} />
      </>
    );
  } else if (page.suggestionsLoading) {
    body = (
      <div className="inline-status" role="status">
        <Thinking />
        <strong>
          {page.suggestionsSource === "ai"
            ? "Corvina AI is reviewing the indexed files"
            : "Corvina is reviewing the indexed files"}
        </strong>
      </div>
    );
  } else if (page.suggestions.length > 0) {
    body = (
      <div className="cards">
        <AgainButtons page={page} />
        {page.suggestions.map((s) => (
          <SuggestionCard
            key={s.id}
            page={page}
            suggestion={s}
            edits={edits}
            onEdit={(field, value) => setEdits((store) => recordEdit(store, s.id, field, value))}
            onAccept={() => void accept(s)}
            onDismiss={() => {
              setEdits((store) => dropEdit(store, s.id));
              page.dismissSuggestion(s.id);
            }}
          />
        ))}
      </div>
    );
  } else {
    body = (
      <>
        <p className="muted">No organization suggestions yet. Scan a project folder and try again.</p>
        <GenerateButtons page={page} />
      </>
    );
  }

  return (
    <section className="panel" aria-labelledby="suggestions-title">
      <div className="panel-head">
        <div>
          <h2 id="suggestions-title" className="panel-title">
            Organization suggestions
          </h2>
          <p className="muted">
            {ai.active || !ai.ai
              ? "AI assistance is enabled for reorganizing files after your approval."
              : "AI assistance is not set up. Local rules can still suggest tidy-ups for your approval."}
          </p>
        </div>
      </div>
      <div className="panel-body">{body}</div>
    </section>
  );
}

function LastScanPanel({ page }: { page: Page }) {
  const scan = page.lastScan;
  const errors = scan?.errors ?? [];
  return (
    <section className="panel" aria-labelledby="last-scan-title">
      <div className="panel-head">
        <h2 id="last-scan-title" className="panel-title">
          Last scan
        </h2>
      </div>
      <div className="panel-body">
        <p>
          {scan
            ? `${formatCount(scan.skipped_files)} files left out by the search filters`
            : page.walkSkipped
              ? "No folder walk was needed: your folders are watched and the index is current."
              : "No scan yet"}
        </p>
        {errors.length > 0 ? (
          <details className="scan-errors">
            <summary>
              <AlertTriangle size={16} aria-hidden="true" className="warning-icon" />
              {scanErrorsTitle(errors.length)}
            </summary>
            <ul>
              {errors.slice(0, 8).map((e, i) => (
                <li key={i}>{e}</li>
              ))}
            </ul>
          </details>
        ) : (
          <p className="muted">No scan warnings.</p>
        )}
      </div>
    </section>
  );
}

const MOVES_LISTED = 3;

function Move({ move }: { move: OrganizationAction["files"][number] }) {
  const from = folderOf(move.original_path);
  const name = move.original_path.slice(from.length + 1) || move.original_path;
  return (
    <li className="move">
      <span className="ellipsis move-name" title={move.original_path}>
        {name}
      </span>
      <span className="move-paths small muted">
        <span className="ellipsis" title={move.original_path}>
          {shortenFolderLeft(from, 40)}
        </span>
        <ArrowRight size={12} aria-label="to" className="move-arrow" />
        <span className="ellipsis" title={move.new_path}>
          {movedToText(move.original_path, move.new_path)}
        </span>
      </span>
    </li>
  );
}

/** Each file of an action, from → to: the first few, the rest behind "Show all". */
function MovedFiles({ action }: { action: OrganizationAction }) {
  const first = action.files.slice(0, MOVES_LISTED);
  const rest = action.files.slice(MOVES_LISTED);
  return (
    <div className="moves">
      <ul aria-label="Moved files">
        {first.map((move, i) => (
          <Move key={i} move={move} />
        ))}
      </ul>
      {rest.length > 0 && (
        <details>
          <summary className="small">Show all {action.files.length} files</summary>
          <ul aria-label="More moved files">
            {rest.map((move, i) => (
              <Move key={i} move={move} />
            ))}
          </ul>
        </details>
      )}
    </div>
  );
}

function HistoryCard({ page, action }: { page: Page; action: OrganizationAction }) {
  const reverted = action.reverted_at !== null;
  return (
    <article className="card" aria-label={action.title}>
      <span className="action-label">{actionLabel(action.action_type)}</span>
      <strong className="card-title">{action.title}</strong>
      <span className="small muted">
        {formatShortDate(action.created_at)} · {fileCountText(action.files.length)}
      </span>
      {action.remark && <p className="muted">{action.remark}</p>}
      {action.files.length > 0 && <MovedFiles action={action} />}
      <div className="button-row">
        <button
          type="button"
          className="button ghost"
          disabled={reverted}
          onClick={() => void page.revert(action.id)}
        >
          {reverted ? "Reverted" : "Revert"}
        </button>
      </div>
    </article>
  );
}

function ChangeLogPanel({ page }: { page: Page }) {
  return (
    <section className="panel" aria-labelledby="change-log-title">
      <div className="panel-head">
        <div>
          <h2 id="change-log-title" className="panel-title">
            Change log
          </h2>
          <p className="muted">Accepted Corvina actions can be reverted here.</p>
        </div>
      </div>
      <div className="panel-body">
        {page.history.length > 0 ? (
          <div className="cards">
            {shownHistory(page).map((action) => (
              <HistoryCard key={action.id} page={page} action={action} />
            ))}
          </div>
        ) : (
          <p className="muted">Accepted organization changes will appear here.</p>
        )}
        {canShowOlder(page) && (
          <div className="button-row">
            <button
              type="button"
              className="button ghost"
              disabled={page.olderHistoryLoading}
              onClick={() => void page.showOlderHistory()}
            >
              {page.olderHistoryLoading ? "Loading older changes…" : "Show older"}
            </button>
          </div>
        )}
      </div>
    </section>
  );
}

export function Organize({ page }: { page: Page }) {
  return (
    <div className="organize">
      <SuggestionsPanel page={page} />
      <div className="side-column">
        <LastScanPanel page={page} />
        <ChangeLogPanel page={page} />
      </div>
    </div>
  );
}
