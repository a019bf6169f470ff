import { useState } from "preact/hooks";
import { useApp } from "../app/context";
import { icons } from "../components/icons";
import { Badge, Empty, PageHeader, RowActions, Toggle, copyText } from "../components/ui";
import { t } from "../lib/i18n";
import { decisionPreference, editorStrategy, routeModelName } from "../lib/routes";
import type { RouteRule } from "../lib/types";
import { RouteDialog, preferenceLabel } from "./RouteDialog";

export { preferenceLabel };

export function strategyLabel(strategy: string): string {
  return editorStrategy(strategy) === "zun" ? t("Intelligent selection") : t("Load balancing");
}

/** What decided a request's model: a routing mode, the local rules, Zun, or a preference. */
export function sourceLabel(source: string): string {
  switch (source) {
    case "local":
      return t("Local rules");
    case "zun":
      return "Zun";
    case "observe":
      return t("Observe");
    case "assist":
      return t("Assist");
    case "auto":
      return t("Auto");
    case "speed":
    case "cost":
    case "quality":
    case "balanced":
      return preferenceLabel(source);
    default:
      return source;
  }
}

export function RoutesPage() {
  const { snapshot, run, notify } = useApp();
  const [editing, setEditing] = useState<RouteRule | null | undefined>(undefined);
  const modelName = (id: string) => snapshot.models.find((m) => m.id === id)?.name ?? id;
  return (
    <section class="page">
      <PageHeader
        title={t("Routes")}
        subtitle={t("Named groups of models that agents can ask for by one model name.")}
        actions={
          <button class="primary" onClick={() => setEditing(null)} data-testid="add-route">
            <icons.plus size={15} /> {t("Add route")}
          </button>
        }
      />
      {snapshot.routes.length === 0 ? (
        <Empty title={t("No routes yet")}>
          {t("A route spreads requests over several models or lets Zun choose.")}
        </Empty>
      ) : (
        <div class="list">
          {snapshot.routes.map((r) => (
            <div class="card row" key={r.id} data-route={r.id}>
              <div class="row-main">
                <div class="row-title">
                  <strong>{r.name || r.id}</strong>
                  <Badge tone="accent">{strategyLabel(r.strategy)}</Badge>
                  {r.strategy === "zun" && <Badge>{preferenceLabel(decisionPreference(r, snapshot.policy))}</Badge>}
                </div>
                <div class="mono small copy-line">
                  {routeModelName(r.id)}
                  <button
                    class="icon-button"
                    title={t("Copy model name")}
                    aria-label={t("Copy model name of {name}", { name: r.name || r.id })}
                    data-testid="copy-route"
                    onClick={() =>
                      void copyText(routeModelName(r.id)).then(
                        (ok) => ok && notify(t("Copied {text}", { text: routeModelName(r.id) })),
                      )
                    }
                  >
                    <icons.copy size={14} />
                  </button>
                </div>
                <div class="muted small">
                  {r.strategy === "zun" && r.all_models
                    ? t("All configured models")
                    : r.model_ids.map(modelName).join(", ") || t("No models")}
                </div>
              </div>
              <div class="row-actions">
                <Toggle
                  checked={r.enabled}
                  label={r.enabled ? t("Enabled") : t("Disabled")}
                  ariaLabel={t("{name} enabled", { name: r.name || r.id })}
                  onChange={(enabled) =>
                    run("save_route", { route: { ...r, enabled }, creating: false, originalId: r.id })
                  }
                />
                <RowActions
                  name={r.name || r.id}
                  onEdit={() => setEditing(r)}
                  remove={{
                    title: t("Delete route"),
                    question: t("Delete the route {name}?", { name: r.name || r.id }),
                    onConfirm: () => void run("delete_route", { id: r.id }, t("Route deleted")),
                  }}
                />
              </div>
            </div>
          ))}
        </div>
      )}
      {editing !== undefined && <RouteDialog route={editing} onClose={() => setEditing(undefined)} />}
    </section>
  );
}
