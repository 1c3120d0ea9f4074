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
  const { state: s, actions: a, selectedSkill, handleUndo } = useAppShell();
  const theme = s.settings.theme === 'light' ? 'light' : 'dark';
  const pairRequests = usePairRequests();
  const shareOffers = useShareOffers(a.onReloadSyncManifest);
  // Which settings section to bring into view; `seq` moves on every request.
  const [settingsFocus, setSettingsFocus] = useState<{ section: 'sync' | 'team'; seq: number } | null>(null);
  const openSyncSettings = () => {
    setSettingsFocus((f) => ({ section: 'sync', seq: (f?.seq ?? 0) + 1 }));
    a.onOpenSettings();
  };

  let main;
  switch (s.activeView) {
    case 'plugins':
      main = <PluginsView configs={s.pluginConfigs} onClose={a.onCloseView} onRefresh={a.onRefreshPlugins} />;
      break;
    case 'mcp':
      main = <McpServersView configs={s.mcpConfigs} onClose={a.onCloseView} onRefresh={a.onRefreshMcp} />;
      break;
    case 'marketplace':
      main = <MarketplaceView tools={s.tools} onClose={a.onCloseView} onInstalled={a.onInstalled} />;
      break;
    case 'settings':
      main = (
        <SettingsView
          settings={s.settings}
          tools={s.tools}
          onSave={a.onSaveSettings}
          onClose={a.onCloseView}
          syncStatus={s.syncStatus}
          onRefreshSync={a.onRefreshSync}
          pairRequests={pairRequests}
          focus={settingsFocus}
          onManifestChanged={a.onReloadSyncManifest}
          onTeamSynced={() => void a.loadAll()}
        />
      );
      break;
    default:
      if (selectedSkill) {
        main = (
          <LazySkillEditor
            key={`${selectedSkill.path}\u0000${theme}`}
            skill={selectedSkill}
            tools={s.tools}
            theme={theme}
            isTeamManaged={s.teamManagedPaths.has(selectedSkill.path)}
            validationWarnings={shownWarnings(selectedSkill, s.validationWarnings[selectedSkill.path])}
            isDisabled={s.disabledPaths.has(selectedSkill.path)}
            onToggleDisabled={a.onToggleDisabled}
            onSaved={a.onSaved}
          />
        );
      } else if (s.loading) {
        main = null;
      } else {
        main = (
          <WelcomeScreen
            onAddDirectory={a.onAddScanDirectory}
            onOpenMarketplace={a.onOpenMarketplace}
            onOpenSettings={a.onOpenSettings}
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
      <TitleBar onRefresh={() => void a.loadAll()} />
      {s.updateInfo?.available && (
        <UpdateBanner info={s.updateInfo} onDownload={a.onDownloadUpdate} onDismiss={a.onDismissUpdate} />
      )}
      <div style={{ flex: 1, minHeight: 0, display: 'flex' }}>
        <Sidebar
          skills={s.skills}
          tools={s.tools}
          collections={s.collections}
          activePath={s.activePath}
          activeCollection={s.activeCollection}
          syncStatus={s.syncStatus}
          teamManagedPaths={s.teamManagedPaths}
          syncManifest={s.syncManifest}
          syncConflicts={s.syncConflicts}
          syncingPaths={s.syncingPaths}
          flashPaths={s.flashPaths}
          validationWarnings={s.validationWarnings}
          selectedPaths={s.selectedPaths}
          searchResults={s.searchResults}
          disabledPaths={s.disabledPaths}
          disabledSkills={s.disabledSkills}
          loading={s.loading}
          projects={s.projects}
          projectSkillsByPath={s.projectSkillsByPath}
          projectOverridesByPath={s.projectOverridesByPath}
          recentFiles={s.recentFiles}
          onSelect={a.onSelect}
          onNew={a.onNew}
          onOpenSettings={a.onOpenSettings}
          onOpenSyncSettings={openSyncSettings}
          onOpenMarketplace={a.onOpenMarketplace}
          onOpenMCP={a.onOpenMCP}
          onOpenPlugins={a.onOpenPlugins}
          onSelectCollection={a.onSelectCollection}
          onCreateCollection={a.onCreateCollection}
          onRenameCollection={a.onRenameCollection}
          onDeleteCollection={a.onDeleteCollection}
          onRemoveFromCollection={a.onRemoveFromCollection}
          onAddToCollection={a.onAddToCollection}
          onSyncFile={a.onSyncFile}
          onStopSyncFile={a.onStopSyncFile}
          onDuplicate={a.onDuplicate}
          onRenameSkill={a.onRenameSkill}
          onSearchSkills={a.onSearchSkills}
          onSelectSearchResult={a.onSelectSearchResult}
          onToggleSelect={a.onToggleSelect}
          onRangeSelect={a.onRangeSelect}
          onBulkDelete={a.onBulkDelete}
          onTrashRow={a.onTrashRow}
          onBulkDisable={a.onBulkDisable}
          onClearSelection={a.onClearSelection}
          onBulkAddToCollection={a.onBulkAddToCollection}
          onBulkSync={a.onBulkSync}
          onDisableSkill={a.onDisableSkill}
          onEnableSkill={a.onEnableSkill}
          onDisableAllForTool={a.onDisableAllForTool}
          onEnableAllForTool={a.onEnableAllForTool}
          onAddProject={a.onAddProject}
          onRemoveProject={a.onRemoveProject}
          onRenameProject={a.onRenameProject}
          onLoadProjectSkills={a.onLoadProjectSkills}
          onToggleProjectOverride={a.onToggleProjectOverride}
          onClearRecent={a.onClearRecent}
        />
        <div
          data-testid="main-pane"
          style={{ flex: 1, minWidth: 0, background: 'var(--bg)', display: 'flex', flexDirection: 'column' }}
        >
          <ConflictBanner
            conflictCount={s.syncConflicts.length}
            onReview={a.onReviewConflicts}
            onOpenSync={openSyncSettings}
          />
          <div style={{ flex: 1, minHeight: 0 }}>{main}</div>
        </div>
      </div>
      {s.newSkillOpen && (
        <NewSkillDialog tools={s.tools} templates={s.templates} onClose={a.onCloseNew} onCreated={a.onCreated} />
      )}
      {s.undoToast && (
        <UndoToast
          key={s.undoToast.id}
          message={s.undoToast.message}
          onUndo={() => s.undoToast && handleUndo(s.undoToast)}
          onDone={() => s.undoToast && a.clearUndo(s.undoToast.id)}
        />
      )}
      {s.infoToast && (
        <InfoToast
          key={s.infoToast.id}
          message={s.infoToast.message}
          onDone={() => s.infoToast && a.clearInfo(s.infoToast.id)}
        />
      )}
      <PairRequestToast pairRequests={pairRequests} />
      <ShareOfferToast shareOffers={shareOffers} />
      {s.conflictDialogOpen && s.syncConflicts.length > 0 && (
        <ConflictResolver conflicts={s.syncConflicts} onResolve={a.onResolveConflict} onClose={a.onCloseConflicts} />
      )}
    </div>
  );
}
