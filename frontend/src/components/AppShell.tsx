// Root of the page: title bar, update banner, sidebar and main pane, plus
// the overlays (new-skill dialog, toasts, conflict dialog). State and
// handlers come from useAppShell; this component only lays them out and
// picks the view: plugins, MCP, marketplace, settings, the selected skill's
// editor (these and the dialogs are loaded on first use), nothing while
// loading, else the welcome screen. Devices asking to be paired back show as
// a toast over any view.
import { useState } from 'react';
import { useAppShell } from '../state/useAppShell';
import { usePairRequests } from '../state/usePairRequests';
import { useShareOffers } from '../state/useShareOffers';
import { shownWarnings } from '../lib/warnings';
import { ConflictBanner } from './ConflictBanner';
import { InfoToast } from './InfoToast';
import { LazySkillEditor, loadSkillEditor } from './LazySkillEditor';
import {
  ConflictResolver,
  loadViews,
  MarketplaceView,
  McpServersView,
  NewSkillDialog,
  PluginsView,
  SettingsView,
} from './lazyViews';
import { PairRequestToast } from './PairRequestToast';
import { ShareOfferToast } from './ShareOfferToast';
import { Sidebar } from './Sidebar';
import { TitleBar } from './TitleBar';
import { UndoToast } from './UndoToast';
import { UpdateBanner } from './UpdateBanner';
import { WelcomeScreen } from './WelcomeScreen';

// The first use of the window starts fetching the editor and the views not
// shown at start, so that opening one seldom waits for it.
function warmEditor() {
  void loadSkillEditor().catch(() => undefined);
  void loadViews().catch(() => undefined);
}

export function AppShell() {
  const app = useAppShell();
  const { library, settings, nav, sync, toasts } = app;
  const selectedSkill = app.activeFile.selectedSkill;
  const theme = settings.settings.theme === 'light' ? 'light' : 'dark';
  const pairRequests = usePairRequests();
  const shareOffers = useShareOffers(sync.onReloadSyncManifest);
  // Which settings section to bring into view; `seq` moves on every request.
  const [settingsFocus, setSettingsFocus] = useState<{ section: 'sync' | 'team'; seq: number } | null>(null);
  const openSyncSettings = () => {
    setSettingsFocus((f) => ({ section: 'sync', seq: (f?.seq ?? 0) + 1 }));
    nav.onOpenSettings();
  };

  let main;
  switch (nav.activeView) {
    case 'plugins':
      main = <PluginsView configs={app.configs.pluginConfigs} onClose={nav.onCloseView} onRefresh={app.configs.onRefreshPlugins} />;
      break;
    case 'mcp':
      main = <McpServersView configs={app.configs.mcpConfigs} onClose={nav.onCloseView} onRefresh={app.configs.onRefreshMcp} />;
      break;
    case 'marketplace':
      main = <MarketplaceView tools={library.tools} onClose={nav.onCloseView} onInstalled={library.onInstalled} />;
      break;
    case 'settings':
      main = (
        <SettingsView
          settings={settings.settings}
          tools={library.tools}
          onSave={settings.onSaveSettings}
          onClose={nav.onCloseView}
          syncStatus={sync.syncStatus}
          onRefreshSync={sync.onRefreshSync}
          pairRequests={pairRequests}
          focus={settingsFocus}
          onManifestChanged={sync.onReloadSyncManifest}
          onTeamSynced={() => void library.loadAll()}
        />
      );
      break;
    default:
      if (selectedSkill) {
        main = (
          <LazySkillEditor
            key={`${selectedSkill.path}\u0000${theme}`}
            skill={selectedSkill}
            tools={library.tools}
            theme={theme}
            isTeamManaged={app.team.teamManagedPaths.has(selectedSkill.path)}
            validationWarnings={shownWarnings(selectedSkill, library.validationWarnings[selectedSkill.path])}
            isDisabled={app.disabled.disabledPaths.has(selectedSkill.path)}
            onToggleDisabled={app.disabled.onToggleDisabled}
            onSaved={library.onSaved}
          />
        );
      } else if (library.loading) {
        main = null;
      } else {
        main = (
          <WelcomeScreen
            onAddDirectory={app.projects.onAddScanDirectory}
            onOpenMarketplace={nav.onOpenMarketplace}
            onOpenSettings={nav.onOpenSettings}
          />
        );
      }
  }

  return (
    <div
      data-testid="app-shell"
      style={{ height: '100%', display: 'flex', flexDirection: 'column' }}
      onPointerMove={warmEditor}
      onKeyDownCapture={warmEditor}
    >
      <TitleBar onRefresh={() => void library.loadAll()} />
      {app.update.updateInfo?.available && (
        <UpdateBanner info={app.update.updateInfo} onDownload={app.update.onDownloadUpdate} onDismiss={app.update.onDismissUpdate} />
      )}
      <div style={{ flex: 1, minHeight: 0, display: 'flex' }}>
        <Sidebar
          library={library}
          nav={{ ...nav, activePath: app.activeFile.activePath, onOpenSyncSettings: openSyncSettings }}
          files={app.files}
          selection={app.selection}
          bulk={app.bulk}
          collections={app.collections}
          disabled={app.disabled}
          projects={app.projects}
          recent={app.recent}
          search={app.search}
          sync={sync}
          team={app.team}
        />
        <div
          data-testid="main-pane"
          style={{ flex: 1, minWidth: 0, background: 'var(--bg)', display: 'flex', flexDirection: 'column' }}
        >
          <ConflictBanner
            conflictCount={sync.syncConflicts.length}
            onReview={sync.onReviewConflicts}
            onOpenSync={openSyncSettings}
          />
          <div style={{ flex: 1, minHeight: 0 }}>{main}</div>
        </div>
      </div>
      {nav.newSkillOpen && (
        <NewSkillDialog tools={library.tools} templates={library.templates} onClose={nav.onCloseNew} onCreated={app.files.onCreated} />
      )}
      {toasts.undoToast && (
        <UndoToast
          key={toasts.undoToast.id}
          message={toasts.undoToast.message}
          onUndo={() => toasts.undoToast && toasts.handleUndo(toasts.undoToast)}
          onDone={() => toasts.undoToast && toasts.clearUndo(toasts.undoToast.id)}
        />
      )}
      {toasts.infoToast && (
        <InfoToast
          key={toasts.infoToast.id}
          message={toasts.infoToast.message}
          onDone={() => toasts.infoToast && toasts.clearInfo(toasts.infoToast.id)}
        />
      )}
      <PairRequestToast pairRequests={pairRequests} />
      <ShareOfferToast shareOffers={shareOffers} />
      {sync.conflictDialogOpen && sync.syncConflicts.length > 0 && (
        <ConflictResolver conflicts={sync.syncConflicts} onResolve={sync.onResolveConflict} onClose={sync.onCloseConflicts} />
      )}
    </div>
  );
}
