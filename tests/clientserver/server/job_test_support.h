// The jobs of the server's job tests.
#pragma once

#include <cstdint>
#include <string>

#include "metadata/config/config.h"
#include "metadata/config/jobs.h"
#include "metadata/config/users_roles.h"
#include "sessions/local/local_session_manager.h"

namespace brn::test {

// Creates through admin (a session logged in as an administrator) the job
// name, due every minute of every day, in category, run as runAs (the
// Administrator when null); its body is the statements of body.
inline void AddMinutelyJob(TBRNLocalSessionManager& admin, const std::string& name,
                           const std::string& body = std::string(),
                           const std::string& category = std::string(), TBRNUser* runAs = nullptr) {
  TBRNJob* job = admin.BeginCreateJob(name);
  job->SetRunAsUser(runAs != nullptr ? runAs : admin.Config->AdministratorUser);
  job->SetCategory(category);
  job->SetScheduleType(jsEveryXMinutes);
  job->SetInterval(0);
  for (int32_t day = 1; day <= 7; ++day) job->SetDay(day, true);
  job->SetStartDate(0);
  job->SetEndDate(99999999);
  job->SetStartTime(0);
  job->SetEndTime(86399999);
  job->Body->SetText("JOB \"" + name + "\" BEGIN " + (body.empty() ? "" : body + " ") + "END");
  admin.EndCreateJob(job);
}

}  // namespace brn::test
