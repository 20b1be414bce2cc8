// A module that defines the plugin's three entry points plus one stray export: the
// export check must refuse it.
extern "C" {
__attribute__((visibility("default"))) const char *OrvexPluginVersion = "1.10.1";
__attribute__((visibility("default"))) void *GetGeneralInfo() { return nullptr; }
__attribute__((visibility("default"))) void *GetMDServerInfo() { return nullptr; }
__attribute__((visibility("default"))) int zem_probe_allowed() { return 1; }
__attribute__((visibility("default"))) int stray_export() { return 2; }
}
