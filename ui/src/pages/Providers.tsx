import { useRef, useState } from "preact/hooks";
import { useApp } from "../app/context";
import { useMenuDismiss } from "../app/hooks";
import { ActionButton, useAction } from "../components/action";
import { icons } from "../components/icons";
import { Badge, Empty, PageHeader, RowActions, Toggle } from "../components/ui";
import { t, tb, tn } from "../lib/i18n";
import { IMPORT_SOURCES, detectPreset, normalizeApiType } from "../lib/providers";
import type { Provider } from "../lib/types";
import { ProviderDialog, presetLabel } from "./ProviderDialog";

export function apiTypeLabel(apiType: string): string {
  switch (normalizeApiType(apiType)) {
    case "responses":
      return t("Responses");
    case "messages":
      return t("Messages");
    default:
      return t("Chat Completions");
  }
}

export function ProvidersPage() {
  const { snapshot, run, notify } = useApp();
  const [editing, setEditing] = useState<Provider | null | undefined>(undefined);
  const [importing, setImporting] = useState(false);
  const importMenu = useRef<HTMLDivElement>(null);
  useMenuDismiss(importing, () => setImporting(false), importMenu);

  const [importFrom, importBusy] = useAction(async (source: string) => {
    setImporting(false);
    const result = await run("import_providers", { source });
    if (result)
      notify(
        t("Imported {imported} providers, skipped {skipped}.", { imported: result.imported, skipped: result.skipped }),
      );
  });

  return (
    <section class="page">
      <PageHeader
        title={t("Providers")}
        subtitle={t("Where the gateway sends requests. Keys are stored encrypted on this device.")}
        actions={
          <>
            <div class="menu-anchor" ref={importMenu}>
              <button
                onClick={() => !importBusy && setImporting(!importing)}
                aria-haspopup="menu"
                aria-expanded={importing}
                aria-disabled={importBusy || undefined}
                aria-busy={importBusy || undefined}
              >
                {importBusy ? <span class="spinner" aria-hidden="true" /> : <icons.download size={15} />} {t("Import")}
              </button>
              {importing && (
                <div class="menu" role="menu">
                  {IMPORT_SOURCES.map((source) => (
                    <button key={source} role="menuitem" onClick={() => importFrom(source)}>
                      {source === "ccswitch" ? t("From cc-switch") : t("From Pellwick")}
                    </button>
                  ))}
                </div>
              )}
            </div>
            <button class="primary" onClick={() => setEditing(null)} data-testid="add-provider">
              <icons.plus size={15} /> {t("Add provider")}
            </button>
          </>
        }
      />
      {snapshot.providers.length === 0 ? (
        <Empty title={t("No providers yet")}>{t("Add a provider to start routing requests.")}</Empty>
      ) : (
        <div class="list">
          {snapshot.providers.map((p) => {
            const count = snapshot.models.filter((m) => m.provider_id === p.id).length;
            return (
              <div class="card row" key={p.id} data-provider={p.id}>
                <div class="row-main">
                  <div class="row-title">
                    <strong>{p.name}</strong>
                    <span class="muted mono small">{p.id}</span>
                    <Badge>{presetLabel(detectPreset(p).id)}</Badge>
                    {p.kind !== "ollama" &&
                      (p.has_api_key ? (
                        <Badge tone="ok">{t("Key stored")}</Badge>
                      ) : (
                        <Badge tone="warn">{t("No key")}</Badge>
                      ))}
                  </div>
                  <div class="muted small mono">{p.base_url}</div>
                  <div class="muted small">
                    {apiTypeLabel(p.api_type)} · {tn("{count} model", "{count} models", count)}
                  </div>
                </div>
                <div class="row-actions">
                  <Toggle
                    checked={p.enabled}
                    label={p.enabled ? t("Enabled") : t("Disabled")}
                    ariaLabel={t("{name} enabled", { name: p.name })}
                    onChange={(enabled) =>
                      run("save_provider", {
                        provider: { ...p, enabled, api_type: normalizeApiType(p.api_type) },
                        originalId: p.id,
                        creating: false,
                      })
                    }
                  />
                  <ActionButton
                    aria-label={t("Test {name}", { name: p.name })}
                    onClick={() => run("test_provider", { id: p.id }).then((text) => text && notify(tb(text)))}
                    busyText={t("Testing…")}
                  >
                    <icons.bolt size={15} /> {t("Test")}
                  </ActionButton>
                  <RowActions
                    name={p.name}
                    onEdit={() => setEditing(p)}
                    remove={{
                      title: t("Delete provider"),
                      question: t("Delete {name} and its models?", { name: p.name }),
                      onConfirm: () => void run("delete_provider", { id: p.id }, t("Provider deleted")),
                    }}
                  />
                </div>
              </div>
            );
          })}
        </div>
      )}
      {editing !== undefined && <ProviderDialog provider={editing} onClose={() => setEditing(undefined)} />}
    </section>
  );
}
