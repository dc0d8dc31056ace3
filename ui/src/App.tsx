import { CalendarClock, FileSearch, Folder, HardDrive } from "lucide-react";
import type { ReactNode } from "react";
import { DismissButton } from "./DismissButton";
import { Logo, Thinking } from "./Logo";
import { formatCount, formatShortDate, formatSize } from "./format";
import { usePage } from "./state/page";
import { useFindFiles, useFrame, useOrganize, type FrameView } from "./state/hooks";
import type { PageModels } from "./state/page";
import { FindFiles } from "./FindFiles";
import { Organize } from "./Organize";
import { PromptDialog } from "./PromptDialog";
import { IndexStatusLine } from "./IndexStatusLine";
import { AiStatusProvider, useAiSettingsState } from "./AiStatus";
import { SettingsButton, SettingsDialog } from "./Settings";

function Header({
  page,
  onOpenSettings,
}: {
  page: Pick<FrameView, "view" | "setView">;
  onOpenSettings: () => void;
}) {
  return (
    <header className="header">
      <div className="brand">
        <div className="brand-lockup" role="img" aria-label="Corvina logo">
          <Logo size={46} />
          <span className="brand-name" aria-hidden="true">
            Corvina
          </span>
        </div>
        <h1>What file are you trying to find?</h1>
      </div>
      <div className="header-actions">
        <div className="tabs" role="group" aria-label="Corvina sections">
          {(
            [
              ["find", "Find files"],
              ["organize", "Organize"],
            ] as const
          ).map(([view, label]) => (
            <button
              key={view}
              type="button"
              className={page.view === view ? "tab tab-active" : "tab"}
              aria-pressed={page.view === view}
              onClick={() => page.setView(view)}
            >
              {label}
            </button>
          ))}
        </div>
        <SettingsButton onOpen={onOpenSettings} />
      </div>
    </header>
  );
}

function NoticeBar({ page }: { page: Pick<FrameView, "notice" | "dismissNotice"> }) {
  // The status region stays in the page so that each new message is announced.
  return (
    <div role="status" className="notice-region">
      {page.notice && (
        <div key={page.notice.id} className={`notice notice-${page.notice.kind}`}>
          <span className="notice-text">{page.notice.message}</span>
          {page.notice.action && (
            <button
              type="button"
              className="button ghost notice-action"
              onClick={() => {
                page.notice?.action?.run();
                page.dismissNotice();
              }}
            >
              {page.notice.action.label}
            </button>
          )}
          <DismissButton onDismiss={page.dismissNotice} size={16} />
        </div>
      )}
    </div>
  );
}

function Metric({ icon, label, value }: { icon: ReactNode; label: string; value: string }) {
  return (
    <div className="metric">
      <span className="metric-icon" aria-hidden="true">
        {icon}
      </span>
      <div className="metric-text">
        <span className="metric-label">{label}</span>
        <strong className="metric-value">{value}</strong>
      </div>
    </div>
  );
}

function Metrics({ stats: s }: { stats: FrameView["stats"] }) {
  return (
    <section className="metrics" aria-label="File index metrics">
      <Metric icon={<Folder size={18} />} label="Folders" value={formatCount(s?.folder_count ?? 0)} />
      <Metric
        icon={<FileSearch size={18} />}
        label="Indexed files"
        value={formatCount(s?.file_count ?? 0)}
      />
      <Metric icon={<HardDrive size={18} />} label="Total size" value={formatSize(s?.total_size_bytes)} />
      <Metric
        icon={<CalendarClock size={18} />}
        label="Last scan"
        value={formatShortDate(s?.latest_indexed_at)}
      />
    </section>
  );
}

function FindFilesSection({ models }: { models: PageModels }) {
  return <FindFiles page={useFindFiles(models)} />;
}

function OrganizeSection({ models }: { models: PageModels }) {
  return <Organize page={useOrganize(models)} />;
}

export function App() {
  const models = usePage();
  const page = useFrame(models);
  const ai = useAiSettingsState(page.startupLoading, models.frame.showError);
  return (
    <AiStatusProvider value={ai}>
      <div className="app">
        <Header page={page} onOpenSettings={ai.openSettings} />
        <NoticeBar page={page} />
        {page.startupLoading && (
          <div className="startup" role="status">
            <Thinking />
            <div>
              <strong>Corvina is getting ready</strong>
              <p>Checking your saved folders and recent file index.</p>
            </div>
          </div>
        )}
        <Metrics stats={page.stats} />
        <IndexStatusLine line={page.indexLine} />
        <main>
          {page.view === "find" ? (
            <FindFilesSection models={models} />
          ) : (
            <OrganizeSection models={models} />
          )}
        </main>
        <PromptDialog page={page} />
        <SettingsDialog open={ai.dialogOpen} ai={ai.ai} onClose={ai.closeSettings} onSaved={ai.saved} />
      </div>
    </AiStatusProvider>
  );
}
