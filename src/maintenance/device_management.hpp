#pragma once
// The camera's own user accounts (acctmgmt.cgi): list, create, change, delete, and an administrator
// created for the camera at an address. Changing the program's own login user moves the cached
// password along; the program's own login user cannot be deleted.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/camera/camera_result.hpp"
#include "core/camera/camera_target.hpp"
#include "core/routes/reply.hpp"
#include "util/runtime.hpp"
#include "maintenance/camera_text.hpp"

namespace cvm {

// The camera's answer to an account change: accepted (with its body when the route shows it), or
// refused with "[Error 400]" (200 {"status": false}).
struct AccountChange {
  bool accepted = false;
  std::optional<std::string> body;
};
Reply toReply(const Result<AccountChange>& result);

// Whether the values can stand in an account field list ("user=<name>,password=<password>,..."):
// none holds "," or "=". Encoding does not protect them, since a camera may decode the value before it
// splits it into fields; an account change with such a value is refused ("Invalid parameter") and
// nothing is sent.
bool fitAccountSpec(std::initializer_list<std::string_view> values);

// The camera's account list, one account per line, fields "<name>=<value>" joined by ",": user name
// (first field) to level (second field), in the order of the list. Blank lines are skipped; a line
// without two such fields fails the whole list ("Invalid data format: ...").
Result<OrderedPairs> parseAccountList(std::string_view body);

class DeviceManagement {
 public:
  // {"status": true, <user>: <level>, ...}
  static Task<Result<OrderedPairs>> getDeviceUsers(CameraTarget camera);
  static Task<Result<AccountChange>> createNewDeviceUser(CameraTarget camera, std::string user, std::string password,
                                                         std::string level);
  // enteredPassword must equal the program's password for the camera ("Password mismatch").
  static Task<Result<CameraText>> updateDeviceUser(CameraTarget camera, std::string enteredPassword, std::string user,
                                                   std::string password, std::string level);
  // The program's own login user is refused ("Current User").
  static Task<Result<AccountChange>> deleteDeviceUser(CameraTarget camera, std::string user);

  static Task<FetchResult> getDeviceUsersXML(CameraTarget camera);
  static Task<FetchResult> createNewDeviceUserXml(CameraTarget camera, std::string user, std::string password,
                                                  std::string level);
  static Task<FetchResult> deleteDeviceUserXml(CameraTarget camera, std::string user);
};

class AccountManagment {
 public:
  // An administrator on the camera at `ipAddress`, found among the stored records by that address;
  // no record (or more than one) escapes before anything is sent.
  static Task<Result<AccountChange>> createNewUser(std::string ipAddress, std::string user, std::string password);
  static Task<FetchResult> updateUserPassword(CameraTarget camera, std::string user, std::string password);
  // The camera whose stored record has this address; CustomError "No camera settings found" otherwise.
  static Task<CameraTarget> cameraAt(std::string ipAddress);
};

}  // namespace cvm
