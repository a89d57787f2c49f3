// HTTP handlers of the skills: list, show, read a file, download, enable,
// disable, delete, retry a scan, the three imports, the re-check of edited
// skills and the skill square. After every change to the installed skills
// the agent is asked to re-read them.
#pragma once

#include "halvorn/apis/webservice/core/core.h"
#include "halvorn/apis/webservice/request_context.h"

namespace halvorn::apis::handler::skill {

using webservice::RequestContext;
using webservice::core::APIResult;

APIResult ListSkill(RequestContext& c);
APIResult GetSkill(RequestContext& c);
APIResult GetSkillFile(RequestContext& c);
APIResult DownloadSkill(RequestContext& c);
APIResult EnableSkill(RequestContext& c);
APIResult DisableSkill(RequestContext& c);
APIResult RetrySkillSecurity(RequestContext& c);
APIResult ImportLocalSkill(RequestContext& c);
APIResult ImportURLSkill(RequestContext& c);
APIResult ImportSkillFromSquare(RequestContext& c);
APIResult DeleteSkill(RequestContext& c);
APIResult RefreshSkill(RequestContext& c);

APIResult ListSquareSkill(RequestContext& c);
APIResult GetSquareSkill(RequestContext& c);
APIResult GetLabelList(RequestContext& c);
APIResult GetSquareSkillFile(RequestContext& c);
APIResult GetSquareSkillArtifact(RequestContext& c);

// "1", "t", "T", "TRUE", "true", "True" and the false forms; empty is false.
base::Result<bool> parseOverwriteFormValue(std::string_view text);

}  // namespace halvorn::apis::handler::skill
