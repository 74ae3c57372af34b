// The translation unit of the targets that own the precompiled headers
// (cmake/precompiled_headers.cmake): it only makes them buildable.
