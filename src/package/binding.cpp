#include "package/binding.hpp"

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
    const std::string model = camera_compatible;
    if (!model.empty() && m.binding.compatible.empty())
        faults.push_back({name, "names no camera model; this camera is " + model});
    else if (!model.empty() && m.binding.compatible != model)
        faults.push_back({name, "for camera model " + display_path(m.binding.compatible) +
                                    ", this camera is " + model});
    if (!camera_checks_security_version)
        return;
    const std::string floor =
        "this camera takes " + std::to_string(camera_security_version) + " or higher";
    if (!m.binding.has_security_version)
        faults.push_back({name, "names no security version; " + floor});
    else if (m.binding.security_version < camera_security_version)
        faults.push_back({name, "security version " + std::to_string(m.binding.security_version) +
                                    ", " + floor});
}
