// The rights server queries as the permission systems see them. The rights
// module calls the four free functions below; they forward to the installed
// client. Without a client every query fails: all rights stay denied.
#pragma once

#include <QString>
#include <QStringList>

class RightsServerClient {
public:
  virtual ~RightsServerClient() = default;
  // Each query starts from setAllPermissions(false) and applies a reply
  // with parsePermissionLines; false leaves every right denied.
  virtual bool fromGroupList(QStringList &groups) = 0; // systems 4 and 6
  virtual bool fromUser(const QString &user) = 0;      // system 9
  virtual bool fromLoginUser() = 0;                    // system 10
  virtual bool fromRemoteSystemUser() = 0;             // system 11
};

// Installs the client (not owned; nullptr removes it). Returns the previous one.
RightsServerClient *setRightsServerClient(RightsServerClient *client);
RightsServerClient *rightsServerClient();

// Forwarders used by initPermissions.
bool permissionsFromGroupList(QStringList &groups);
bool permissionsFromServerForUser(const QString &user);
bool permissionsFromServerForLoginUser();
bool permissionsFromServerForRemoteSystemUser();
