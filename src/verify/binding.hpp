// What binds a signed package to this camera, checked by a pkg-unpack built
// with trusted keys once the manifest's signature is good: the package key
// it was sealed under, the camera model it was made for, and the oldest
// security version this camera takes. The model and the version are built
// into each program as a generated source (cmake/CameraBinding.cmake).
#pragma once

#include <cstdint>
#include <string>

#include "manifest/manifest.hpp"
#include "manifest/tree.hpp"

// The camera model a package must name; empty: any, or none.
extern const char camera_compatible[];
// Whether a package must name a security version of camera_security_version
// or higher; false: any, or none.
extern const bool camera_checks_security_version;
extern const std::uint32_t camera_security_version;

// Adds a fault, named name (the manifest's path), for each way m is not for
// this camera, whose package key and IV are key and iv.
void check_binding(const manifest &m, const std::string &name, const unsigned char *key,
                   const unsigned char *iv, fault_list &faults);
