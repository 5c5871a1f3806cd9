// The module side of a media component: its process attach and detach, its
// own file (which holds its type library) and its registration.
//
// Every function here works on the component it is linked into: the base
// classes' g_hInst, recorded by DllEntryPoint at process attach.
#pragma once

#include <string>

#include "ole2.h"
#include "streams.h"

// The component's file; empty when unknown.
std::u16string MediaModulePath();

// The type information of iid from the type library in the component's file.
HRESULT LoadMediaTypeInfo(REFIID iid, ITypeInfo** ppTypeInfo);

// Registers the class table (AMovieDllRegisterServer2) and, with
// bTypeLib, the type library in the component's file.
HRESULT MediaRegisterServer(bool bTypeLib);
// Unregisters the class table and, with a library identifier, the type
// library of version 1.0 (a library that was never registered is no failure
// here). Returns the class table's result.
HRESULT MediaUnregisterServer(const GUID* pLibId);

// Process attach: with bStayLoaded the component pins itself in memory first
// (see VORN_MEDIA_ENTRY_POINTS), then runs DllEntryPoint with its module.
void MediaProcessAttach(bool bStayLoaded);
// Process detach: DllEntryPoint with the module recorded at attach.
void MediaProcessDetach();

// The platform runs a component's constructors as its process attach and its
// destructors as its process detach. Used once, at namespace scope, in a
// source file of the component. bStayLoaded: the component is never unloaded
// once loaded, for libraries it uses that keep process-wide state not made
// to be unloaded (the caller says which).
#define VORN_MEDIA_ENTRY_POINTS(bStayLoaded)                                                      \
    namespace {                                                                                   \
    __attribute__((constructor)) void MediaComponentAttach() { MediaProcessAttach(bStayLoaded); } \
    __attribute__((destructor)) void MediaComponentDetach() { MediaProcessDetach(); }             \
    }                                                                                             \
    static_assert(true, "")
