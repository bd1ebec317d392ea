#include "verify/binding.hpp"

#include "format/key_file.hpp"

void check_binding(const manifest &m, const std::string &name, const unsigned char *key,
                   const unsigned char *iv, fault_list &faults)
{
    // Every camera of a family holds its package key, so a manifest sealed
    // again under it proves nothing: the signed fingerprint tells which key
    // the files were sealed under.
    const std::string own = package_key_fingerprint(key, iv);
    if (m.binding.package_key != own)
        faults.push_back({name, "sealed under package key " + m.binding.package_key +
                                    ", this camera's is " + own});
    manifest_binding camera;
    camera.compatible = camera_compatible;
    camera.has_security_version = camera_checks_security_version;
    camera.security_version = camera_security_version;
    check_binding_against(m.binding, camera, name, faults);
}
