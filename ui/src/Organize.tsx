import { AlertTriangle, FileText, ListChecks, Sparkles } from "lucide-react";
import { useState } from "react";
import { Thinking } from "./Logo";
import type { OrganizeView as Page } from "./state/hooks";
import type { CleanupSuggestion, OrganizationAction } from "./types";
import { formatCount, formatShortDate, formatSize } from "./format";
import {
  actionLabel,
  dropEdit,
  editedSuggestion,
  fieldValue,
  fileCountText,
  recordEdit,
  scanErrorsTitle,
  type EditStore,
} from "./organize";

function GenerateButtons({ page }: { page: Page }) {
  const loading = page.suggestionsLoading;
  return (
    <div className="button-row">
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
  const titleId = `suggestion-${suggestion.id}`;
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
      {suggestion.files.length > 0 && (
        <ul className="card-files">
          {suggestion.files.slice(0, 4).map((file) => (
            <li key={file.path}>
              <button
                type="button"
                className="file-button"
                title={file.path}
                onClick={() => void page.reveal(file.path)}
              >
                <FileText size={14} aria-hidden="true" />
                <span className="ellipsis">{file.name}</span>
                <span className="file-size">{formatSize(file.size_bytes)}</span>
              </button>
            </li>
          ))}
        </ul>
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
          <p className="muted">AI assistance is enabled for reorganizing files after your approval.</p>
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
        <p>{scan ? `${formatCount(scan.skipped_files)} temporary files skipped` : "No scan yet"}</p>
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
            {page.history.map((action) => (
              <HistoryCard key={action.id} page={page} action={action} />
            ))}
          </div>
        ) : (
          <p className="muted">Accepted organization changes will appear here.</p>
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
