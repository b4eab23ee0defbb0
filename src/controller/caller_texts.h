#pragma once
// The fixed texts the provider answers callers with, each defined once:
// those of the request checks, of failures that replace a store's cause, and
// of success.
namespace artshow::controller {

// Request checks.
inline constexpr const char* kNoShowName = "画展包名缺失";
inline constexpr const char* kNoCreateTime = "生成时间缺失";
inline constexpr const char* kNoArtistNumber = "无效的画家编号";
inline constexpr const char* kNoRecordID = "无效的记录ID";
inline constexpr const char* kBadArtworkRuler = "画作尺寸无效";
inline constexpr const char* kBadParameter = "参数错误";
inline constexpr const char* kNoApplicant = "申请人无效";

// Failures, in place of the cause.
inline constexpr const char* kQueryFailed = "查询失败";
inline constexpr const char* kCreateFailed = "创建失败";
inline constexpr const char* kUpdateFailed = "更新失败";
inline constexpr const char* kDeleteFailed = "删除错误";
inline constexpr const char* kStatisticsFailed = "统计错误";

// Success.
inline constexpr const char* kCreated = "创建成功";
inline constexpr const char* kUpdated = "更新成功";
inline constexpr const char* kDeleted = "删除成功";

}  // namespace artshow::controller
