// Simulated platform around the drivers.
namespace nvhost {
const char *version() { return "nvstore host simulation"; }
}  // namespace nvhost
