/* The yardstick of bench_startup: the least a GTK 3 + WebKitGTK program can be. One window, one
 * web view with WebKit's default settings, one static page from a custom scheme that shows a
 * version text. It answers the same page probe as Tavrel (TAVREL_PAGE_PROBE=1) and, like Tavrel's
 * main window, hides itself when asked to close, so both are measured the same way. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char kPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>bare</title></head>"
    "<body style=\"margin:0;background:#181621;color:#eee;font:14px sans-serif\">"
    "<main style=\"display:flex;height:100vh;align-items:center;justify-content:center\">"
    "<span data-testid=\"version\" data-state=\"ready\">v0.1.6</span></main></body></html>";

/* Same answer shape as Tavrel's probe: the version text once painted, the page's own clock, and
 * the same fixed piece of script work. */
static const char kProbe[] =
    "const deadline = Date.now() + 60000;\n"
    "while (Date.now() < deadline) {\n"
    "  const el = document.querySelector('[data-testid=\"version\"][data-state=\"ready\"]');\n"
    "  if (el) {\n"
    "    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));\n"
    "    const fcp = performance.getEntriesByName('first-contentful-paint')[0];\n"
    "    const now = performance.now();\n"
    "    let work = null;\n"
    "    if (WORK) {\n"
    "    const w0 = performance.now();\n"
    "    const nodes = Array.from({length: 3000}, (_, i) => ({name: `node ${i}`, country: ['JP', 'US', 'SG', 'DE'][i % "
    "4],\n"
    "                                                        delay: (i * 7919) % 500}));\n"
    "    const text = JSON.stringify(nodes);\n"
    "    for (let round = 0; round < 5; round++) {\n"
    "      const list = JSON.parse(text).sort((a, b) => a.delay - b.delay || a.name.localeCompare(b.name));\n"
    "      const box = document.createElement('div');\n"
    "      for (const n of list) {\n"
    "        const row = document.createElement('div');\n"
    "        row.textContent = `${n.country} ${n.name} ${n.delay} ms`;\n"
    "        box.appendChild(row);\n"
    "      }\n"
    "    }\n"
    "    work = performance.now() - w0;\n"
    "    }\n"
    "    return JSON.stringify({version: el.textContent, origin: performance.timeOrigin,\n"
    "                           now, fcp: fcp ? fcp.startTime : null, work});\n"
    "  }\n"
    "  await new Promise((r) => setTimeout(r, 10));\n"
    "}\n"
    "return null;\n";

static void on_request(WebKitURISchemeRequest* request, gpointer data) {
    (void)data;
    GInputStream* stream = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, NULL);
    webkit_uri_scheme_request_finish(request, stream, sizeof kPage - 1, "text/html");
    g_object_unref(stream);
}

static void on_probe(GObject* view, GAsyncResult* result, gpointer data) {
    (void)data;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, NULL);
    if (value != NULL && jsc_value_is_string(value)) {
        char* text = jsc_value_to_string(value);
        fprintf(stderr, "page probe: times %s\n", text);
        g_free(text);
    } else {
        fprintf(stderr, "page probe: no version\n");
    }
    fflush(stderr);
    if (value != NULL) g_object_unref(value);
}

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    (void)data;
    if (event != WEBKIT_LOAD_FINISHED || getenv("TAVREL_PAGE_PROBE") == NULL) return;
    /* TAVREL_PAGE_PROBE=work also times the fixed piece of script work, as Tavrel does. */
    const char* probe = getenv("TAVREL_PAGE_PROBE");
    char* script =
        g_strconcat(strcmp(probe, "work") == 0 ? "const WORK = true;\n" : "const WORK = false;\n", kProbe, NULL);
    webkit_web_view_call_async_javascript_function(view, script, -1, NULL, NULL, NULL, NULL, on_probe, NULL);
    g_free(script);
}

static gboolean on_delete(GtkWidget* window, GdkEvent* event, gpointer data) {
    (void)event;
    (void)data;
    gtk_widget_hide(window);
    return TRUE;
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "bare", on_request, NULL, NULL);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1100, 720);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), NULL);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://app/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
