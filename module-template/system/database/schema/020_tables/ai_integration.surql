-- AI providers of the module: the configured connections to providers and
-- the binding of each AI feature (embeddings, summaries, bot replies,
-- conversions) to a connection and model. Credentials are in the secret
-- store; the watcher wakes on changes of the feature bindings.

DEFINE TABLE ai_connection TYPE NORMAL SCHEMAFULL
	PERMISSIONS
		FOR select WHERE fn::session_live()
		FOR create, update, delete WHERE fn::session_admin()
	COMMENT "one AI provider connection; the record key is the connection key";

DEFINE FIELD label ON ai_connection TYPE string COMMENT "name shown for the connection";
DEFINE FIELD adapter ON ai_connection TYPE string COMMENT "the provider adapter";
DEFINE FIELD endpoint ON ai_connection TYPE option<string> COMMENT "the provider's base address, when not the adapter's default";
DEFINE FIELD credential_key ON ai_connection TYPE option<string> COMMENT "name of the credential in the secret store";
DEFINE FIELD enabled ON ai_connection TYPE bool DEFAULT true COMMENT "a disabled connection is not used";
DEFINE FIELD models ON ai_connection TYPE array DEFAULT [] COMMENT "models offered through the connection";
DEFINE FIELD models.* ON ai_connection TYPE any COMMENT "one model";

DEFINE TABLE ai_feature_use TYPE NORMAL SCHEMAFULL
	PERMISSIONS
		FOR select WHERE fn::session_live()
		FOR create, update, delete WHERE fn::session_admin()
	COMMENT "the binding of one AI feature to a connection and model; the record key is the feature key with dots as underscores";

DEFINE FIELD feature_key ON ai_feature_use TYPE string COMMENT "the feature";
DEFINE FIELD operation ON ai_feature_use TYPE string COMMENT "the provider operation the feature uses";
DEFINE FIELD connection_owner ON ai_feature_use TYPE option<string> COMMENT "the module whose connection serves the feature";
DEFINE FIELD connection_owner_incarnation ON ai_feature_use TYPE option<string> COMMENT "the exact lifetime of that module";
DEFINE FIELD connection_id ON ai_feature_use TYPE string COMMENT "the serving connection's key";
DEFINE FIELD model ON ai_feature_use TYPE string COMMENT "the model used";
DEFINE FIELD space ON ai_feature_use TYPE option<object> FLEXIBLE COMMENT "the embedding space, for embedding features";

DEFINE INDEX ai_feature_use_key_idx ON ai_feature_use FIELDS feature_key COMMENT "bindings by feature";
