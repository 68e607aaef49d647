#pragma once
// Every fixed value of the service in one place: nothing here is configurable
// at run time, by design (the controller's image fixes them). The only input
// from the environment is the list of extra host names named below.
#include <cstddef>
#include <string_view>

namespace kvm {

inline constexpr std::string_view bind_address = "0.0.0.0";
inline constexpr unsigned short port = 8100;

/// Folder published under `static_prefix`, relative to the working directory.
inline constexpr std::string_view static_folder = "./static";
inline constexpr std::string_view static_prefix = "/static";

/// Output folder of the device description generator (trailing slash kept:
/// file names are formed by appending to it).
inline constexpr std::string_view devdesc_folder = "./static/devdescs/";
/// Where a generation writes the files before they replace those of
/// devdesc_folder in one step: hidden inside static_folder (same file system,
/// never served), so that no file is ever downloaded half-written.
inline constexpr std::string_view devdesc_staging_folder = "./static/.devdescs-new/";
inline constexpr std::string_view devdesc_archive = "./static/Devdesc.zip";
inline constexpr std::string_view devdesc_archive_url = "/static/Devdesc.zip";
/// Where the archive is built before it is renamed over devdesc_archive:
/// inside static_folder, so on the same file system as the archive, but
/// hidden, since the static file service never lists or serves a name that
/// begins with "."; neither the archive in the making nor zip's temporary
/// files can be downloaded.
inline constexpr std::string_view devdesc_pack_folder = "./static/.devdesc-pack";
inline constexpr std::string_view devdesc_pack_archive = "./static/.devdesc-pack/Devdesc.zip";

/// File names, inside devdesc_folder, of the two stored documents.
inline constexpr std::string_view gpio_devdesc_file = "KELTRA_GPIO_1.0.0.3.devdesc.xml";
inline constexpr std::string_view ethercat_slave_file = "KELTRA-TALMOX-EC_20260318.xml";
/// The devices config key of the one model that carries the EtherCAT bus coupler.
inline constexpr std::string_view ethercat_model_key = "tmx-ec1";
/// The identity stamped into an edition device description: the edition file is
/// "{device name}-{code}" + edition_file_suffix, its Name "{device name}-{code}" + edition_name_suffix.
inline constexpr std::string_view edition_file_suffix = "-ARM64.devdesc.xml";
inline constexpr std::string_view edition_name_suffix = "-ARM64-Linux-SM";
inline constexpr std::string_view devdesc_version = "3.5.19.51";
inline constexpr std::string_view devdesc_description = "CODESYS Control from Keltran_Technology";
inline constexpr std::string_view devdesc_vendor = "Keltran Technology Co., Ltd";

/// The systemd unit this service runs as; POST /close disables and stops it.
inline constexpr std::string_view own_unit = "keltran-vexa-manager.service";
/// The package's one-shot unit that disables own_unit as root: the service's
/// own user may start it (polkit), but may not change unit files itself.
inline constexpr std::string_view own_disable_unit = "keltran-vexa-manager-disable.service";
inline constexpr std::string_view network_manager_unit = "NetworkManager.service";

/// How many nmcli runs get_net_info has going at the same time; each
/// interface's runs stay one after the other, so as many interfaces are asked
/// about at once. A page's reading runs one program more beside them (its
/// package listing while that lasts).
inline constexpr std::size_t nmcli_interfaces_at_once = 4;

/// The one setting taken from the environment, read once at start: further
/// names (comma- or blank-separated) under which the service answers besides
/// its IP addresses, localhost and the machine's own host name.
inline constexpr std::string_view allowed_hosts_variable = "KVM_ALLOWED_HOSTS";

/// Root under which sysfs is read; unit tests pass a fixture folder instead.
inline constexpr std::string_view sysfs_root = "/";

}  // namespace kvm
