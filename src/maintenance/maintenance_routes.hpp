#pragma once
#include "core/routes/route_table.hpp"

namespace cvm {

// The upload routes' bodies: a firmware image or a camera backup, streamed into a temporary file.
inline constexpr BodyRule kCameraFileUpload = BodyRule::upload(std::size_t(512) << 20);

// The routes of security, time, maintenance and firmware, as far as they are built.
void registerDateAndTimeRoutes(RouteTable& table);
// Camera logs, backup and restore, reboot and factory reset.
void registerSystemPreserveRoutes(RouteTable& table);
// Security commissioning, protocols and ports, stream authentication, the HTTPS certificate.
void registerSecurityRoutes(RouteTable& table);
// The camera's user accounts.
void registerDeviceUserRoutes(RouteTable& table);
// The manual firmware upload to the address that the camera names over ONVIF.
void registerFirmwareRoutes(RouteTable& table);
// The camera's own automatic firmware update and the firmware detail.
void registerFirmwareAutoUpdateRoutes(RouteTable& table);
// Firmware download from the maker's server, installation, the download state, the kAPI upload.
void registerFirmwareDownloadRoutes(RouteTable& table);
// Firmware update types, scheduled updates and their cancelling.
void registerFirmwareScheduleRoutes(RouteTable& table);

}  // namespace cvm
