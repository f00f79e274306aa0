// The resource bundles of this folder are attached to this library by the
// build; this unit gives the library an object file of its own.
namespace kivo_resources_anchor {
int anchor = 0;
}
