-- Bots' paths and lookups: who may use the files under bots/<key>/, and
-- finding a bot by name.

-- Called by the path grant test for every probe under bots/, inside
-- permission clauses: it answers and never throws. A bot's own agent account
-- and the account that created the bot may work in its folder; everyone else
-- needs an ordinary path grant.
DEFINE FUNCTION fn::bot_path_granted($path: string, $need: string) -> bool {
	LET $pieces = string::split($path, "/");
	IF array::len($pieces) < 2 OR $pieces[0] != "bots" OR $pieces[1] = "" { RETURN false; };
	LET $key = $pieces[1];
	LET $who = fn::session_user();
	IF $who != NONE {
		LET $bot = (SELECT db_user, created_by FROM bot WHERE key = $key LIMIT 1)[0];
		IF $bot != NONE AND ($bot.db_user = $who OR $bot.created_by = $who) { RETURN true; };
	};
	LET $rank = fn::grant_rank($need);
	LET $clean = IF string::starts_with($path, "/") { string::slice($path, 1) } ELSE { $path };
	LET $me = $auth.id;
	RETURN array::len(SELECT VALUE id FROM access_grant
		WHERE user = $me AND enabled = true AND fn::grant_rank(access) >= $rank
			AND ((string::ends_with(path_prefix, "/") AND string::starts_with($clean, path_prefix)) OR path_prefix = $clean)
		LIMIT 1) > 0;
} COMMENT "grant test for paths under bots/: the bot's own account and its creator work there, others need a path grant" PERMISSIONS FULL;

DEFINE FUNCTION fn::bot_by_name($name: string) -> option<object> {
	RETURN (SELECT id, name, key, db_user, created_by, archived FROM bot WHERE name = $name LIMIT 1)[0];
} COMMENT "the bot with this name, as the caller may see it, or NONE" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

-- One page of the bots the caller may see, ordered by key; `after` is the
-- key the previous page ended with.
DEFINE FUNCTION fn::bot_list($args: object) -> object {
	LET $limit = math::min([100, math::max([1, IF type::is_int($args.limit) { $args.limit } ELSE { 50 }])]);
	LET $after = IF type::is_string($args.after) { $args.after } ELSE { "" };
	LET $archived = $args.include_archived = true;
	LET $page = SELECT name, key, archived, <string>db_user AS db_user, <string>created_by AS created_by, created_at
		FROM bot WHERE key > $after AND ($archived OR archived = false) ORDER BY key LIMIT $limit;
	RETURN { bots: $page, next: IF array::len($page) = $limit { array::last($page).key } ELSE { NONE } };
} COMMENT "one page of the bots the caller may see, by key" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

-- One bot by name with its latest turns.
DEFINE FUNCTION fn::bot_read($args: object) -> object {
	IF !type::is_string($args.name) { THROW "Name the bot."; };
	LET $bot = fn::bot_by_name($args.name);
	IF $bot = NONE { THROW "bot not found"; };
	LET $limit = math::min([100, math::max([1, IF type::is_int($args.limit) { $args.limit } ELSE { 50 }])]);
	LET $id = $bot.id;
	LET $turns = SELECT <string>id AS id, status, heartbeat, created_at FROM bot_turn WHERE bot = $id ORDER BY created_at DESC LIMIT $limit;
	RETURN object::extend($bot, { id: <string>$bot.id, db_user: <string>$bot.db_user, created_by: <string>$bot.created_by, turns: $turns });
} COMMENT "one bot by name, with its latest turns the caller may see" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

-- The turn functions the turn engine calls, each with one object `$args`,
-- in the session of the account that asked. Their failure texts are the
-- ones the engine recognises and shows; keep them word for word.

-- The limits of a new reply from the bots settings, each kept in its range.
DEFINE FUNCTION fn::bot_reply_limits() -> object {
	LET $s = fn::bot_settings_get();
	LET $int = |$v: any, $default: any| IF type::is_int($v) { $v } ELSE { $default };
	RETURN {
		tool_call_budget: math::max([0, $int($s.tools_per_reply, 256)]),
		deadline_secs: math::max([1, $int($s.time_limit_secs, 3600)]),
		token_budget: IF type::is_int($s.reply_token_budget) AND $s.reply_token_budget > 0 { $s.reply_token_budget } ELSE { NONE },
		reply_char_cap: math::min([500000, math::max([1, $int($s.reply_char_cap, 500000)])]),
		tool_result_char_cap: math::min([500000, math::max([1, $int($s.tool_result_char_cap, 500000)])]),
		tokens_per_user_per_day: IF type::is_int($s.tokens_per_user_per_day) AND $s.tokens_per_user_per_day > 0 { $s.tokens_per_user_per_day } ELSE { NONE },
		ask_depth: math::max([0, $int($s.ask_depth, 3)]),
	};
} COMMENT "the limits of a new bot reply: the bots settings or their defaults" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

-- The turn `$args.turn` names, when the session asked for it (a system
-- session reaches every turn).
DEFINE FUNCTION fn::bot_turn_of($args: object) -> object {
	IF !type::is_string($args.turn) OR !string::starts_with($args.turn, "bot_turn:") { THROW "no reply in progress"; };
	LET $row = (SELECT * FROM ONLY fn::record_from_text($args.turn));
	IF $row = NONE OR ($auth != NONE AND $row.actor != $auth.id) { THROW "no reply in progress"; };
	RETURN $row;
} COMMENT "the caller's own turn named by args.turn, or no reply in progress" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

-- A new turn as its driver starts from it: its limits and rows, and the
-- conversation up to the question at `$seq`, newest first. Positions are
-- taken one after another, so the last 100 lie above $seq - 100: the index
-- range reads those rows only, not the whole conversation.
DEFINE FUNCTION fn::bot_claimed_turn($turn: record<bot_turn>, $seq: int, $heartbeat: bool) -> object {
	LET $t = (SELECT bot, actor, channel, reply, parent, depth, wait_deadline, tool_call_budget, deadline_secs,
		reply_char_cap, tool_result_char_cap FROM ONLY $turn);
	LET $bot = (SELECT name, key FROM ONLY $t.bot);
	LET $oldest = $seq - 100;
	LET $history = SELECT role, body, seq, <string>author AS author FROM channel_message
		WHERE channel = $t.channel AND seq > $oldest AND seq <= $seq ORDER BY seq DESC LIMIT 100;
	RETURN {
		turn: <string>$turn, reply: <string>$t.reply, channel: <string>$t.channel, name: $bot.name, key: $bot.key,
		actor: <string>$t.actor, readme: "", history: $history, reply_body: "…",
		parent: IF $t.parent = NONE { NONE } ELSE { <string>$t.parent },
		wait_deadline: IF $t.wait_deadline = NONE { NONE } ELSE { <string>$t.wait_deadline },
		depth: $t.depth, tool_call_budget: $t.tool_call_budget, deadline_secs: $t.deadline_secs,
		reply_char_cap: $t.reply_char_cap, tool_result_char_cap: $t.tool_result_char_cap, heartbeat: $heartbeat,
	};
} COMMENT "a new bot turn as its driver starts from it, with the conversation up to its question" PERMISSIONS WHERE fn::session_live();

-- Asking a bot: the message goes into the caller's direct conversation with
-- the bot, and either a new turn with its reply row is claimed, or the
-- message is folded into the caller's reply that is still running there.
-- A question may carry its sender's delivery key (`$args.key`): sent again
-- with it, it is stored once (see below).
DEFINE FUNCTION fn::bot_ask($args: object) -> object {
	LET $who = fn::session_user();
	IF $who = NONE OR (SELECT VALUE enabled FROM ONLY $who) != true { THROW "not an enabled record user"; };
	IF !type::is_string($args.body) OR string::trim($args.body) = "" { THROW "message is empty"; };
	LET $bot = IF type::is_string($args.name) { (SELECT id, name, key, db_user, archived FROM bot WHERE name = $args.name LIMIT 1)[0] } ELSE { NONE };
	IF $bot = NONE { THROW "no bot by that name"; };
	IF $bot.archived = true { THROW "bot is archived"; };
	IF $bot.db_user = $who { THROW "bot cannot ask itself"; };
	LET $limits = fn::bot_reply_limits();
	LET $parent = IF type::is_string($args.parent) AND string::starts_with($args.parent, "bot_turn:") {
		(SELECT id, bot, status, depth, deadline FROM ONLY fn::record_from_text($args.parent))
	} ELSE { NONE };
	IF $args.parent != NONE AND ($parent = NONE OR $parent.status != "open") { THROW "parent reply is not open"; };
	IF $parent != NONE AND $parent.bot = $bot.id { THROW "bot cannot ask itself"; };
	IF $parent != NONE AND $parent.deadline != NONE AND $parent.deadline <= time::now() { THROW "caller deadline exceeded"; };
	LET $depth = IF $parent = NONE { 0 } ELSE { $parent.depth + 1 };
	IF $depth > $limits.ask_depth { THROW "Nested ask depth limit reached"; };
	IF $limits.tokens_per_user_per_day != NONE {
		LET $spent = math::sum(SELECT VALUE tokens_used FROM bot_turn WHERE actor = $who AND created_at > time::now() - 1d);
		IF $spent >= $limits.tokens_per_user_per_day { THROW "Today's token limit for your account is reached"; };
	};
	LET $everyone = [$who, $bot.id];
	LET $found = (SELECT VALUE id FROM channel WHERE kind = "dm" AND array::len(participants) = 2 AND participants ALLINSIDE $everyone LIMIT 1)[0];
	LET $channel = IF $found != NONE { $found } ELSE { (CREATE ONLY channel SET kind = "dm", name = "", participants = $everyone RETURN VALUE id) };
	IF $channel = NONE { THROW "bot has no channel"; };
	LET $heartbeat = $args.heartbeat = true;
	-- The send route stores the message first and names it in the context:
	-- the ask answers that message rather than storing it a second time,
	-- and the message names the reply that takes it (below). A message of
	-- another conversation (a mention in a channel) is asked here in the
	-- direct conversation, under the sender's delivery key.
	LET $given = IF type::is_string($args.context.message) AND string::starts_with($args.context.message, "channel_message:") {
		(SELECT id, channel, author, role, seq, taken_by FROM ONLY fn::record_from_text($args.context.message))
	} ELSE { NONE };
	LET $stored = IF $given != NONE AND $given.channel = $channel AND $given.author = $who AND $given.role = "user" { $given } ELSE { NONE };

	-- A question sent again with its delivery key, its sender never having
	-- had the answer (the database or the service away meanwhile), is not
	-- stored again, nor routed again: the answer names the reply that took
	-- it, and `started` whether the question started that reply or joined
	-- it. A reply it started that no driver has claimed (its sender's
	-- service gave up before the drive began) is answered as new, so this
	-- sender's service drives it; a second drive of it meets the first
	-- one's lease and ends.
	LET $key = IF $stored = NONE AND type::is_string($args.key) AND $args.key != "" { $args.key } ELSE { NONE };
	-- A key names one question: with other words it is another question,
	-- which the first one's reply must not answer.
	IF $key != NONE AND $found != NONE AND (SELECT VALUE id FROM channel_message WHERE channel = $channel AND author = $who
		AND key = $key AND body != $args.body LIMIT 1)[0] != NONE {
		THROW "delivery key was sent before with other words";
	};
	LET $landed = IF $stored != NONE { IF $stored.taken_by != NONE { $stored } ELSE { NONE } }
		ELSE IF $key = NONE OR $found = NONE { NONE } ELSE {
		(SELECT id, seq, taken_by FROM channel_message WHERE channel = $channel AND author = $who AND key = $key
			AND taken_by != NONE LIMIT 1)[0]
	};
	IF $landed != NONE {
		LET $took = (SELECT id, status, lease_owner, lease_until, parent, depth, reply.seq AS reply_seq FROM ONLY $landed.taken_by);
		IF $took.status = "open" AND $took.lease_owner = NONE AND $took.lease_until = NONE AND $took.reply_seq > $landed.seq {
			RETURN fn::bot_claimed_turn($took.id, $landed.seq, $heartbeat);
		};
		RETURN { folded: true, resent: true, started: $took.reply_seq > $landed.seq, turn: <string>$took.id, status: $took.status,
			user_message: <string>$landed.id, parent: IF $took.parent = NONE { NONE } ELSE { <string>$took.parent },
			depth: $took.depth, heartbeat: $heartbeat };
	};

	LET $found_running = (SELECT id, actor, status, parent, depth, lease_owner, lease_until, updated_at FROM bot_turn
		WHERE bot = $bot.id AND channel = $channel AND status IN ["open", "waiting-approval"] LIMIT 1)[0];
	-- A reply whose driver is gone would never answer a question joined to
	-- it: the asker's own is settled failed, as the sweep would settle it,
	-- and the question starts a reply of its own. `alive` names the running
	-- drives of the service that asks, whose leases may have run out only
	-- while the database was away.
	LET $alive = IF type::is_array($args.alive) { $args.alive } ELSE { [] };
	LET $orphaned = $found_running != NONE AND $found_running.actor = $who AND fn::bot_turn_orphaned($found_running, $alive);
	IF $orphaned { fn::bot_settle_orphan($found_running.id, $alive); };
	LET $running = IF $orphaned { NONE } ELSE { $found_running };
	IF $running != NONE {
		-- Only a person's own follow-up joins a running reply.
		IF $running.actor != $who OR $args.source = "agent" { THROW "a reply is already in progress"; };
		LET $said = IF $stored != NONE {
			UPDATE $stored.id SET taken_by = $running.id RETURN NONE;
			$stored.id
		} ELSE {
			(CREATE ONLY channel_message SET channel = $channel, author = $who, role = "user", body = $args.body,
				seq = fn::conversation_next_seq($channel), key = $key, taken_by = $running.id RETURN VALUE id)
		};
		LET $words = type::record("bot_turn_words", record::id($running.id));
		-- Appended in place: this engine's UPSERT reads a field of the stored
		-- row as NONE in its SET expressions, so a follow-up written as
		-- `array::append(followups, …)` would drop the ones before it.
		UPSERT $words SET followups += $args.body RETURN NONE;
		-- The turn's own row is written too: a settlement closing the turn at
		-- the same moment writes it as well, so one of the two is refused and
		-- sent again, and the question is either taken by the reply or starts
		-- one of its own; it is never left with a reply that has ended.
		UPDATE $running.id RETURN NONE;
		RETURN { folded: true, turn: <string>$running.id, status: $running.status, user_message: <string>$said,
			parent: IF $running.parent = NONE { NONE } ELSE { <string>$running.parent }, depth: $running.depth, heartbeat: $heartbeat };
	};

	LET $seq = IF $stored != NONE { $stored.seq } ELSE { fn::conversation_next_seq($channel) };
	-- The reply comes after everything said so far, the asked message included.
	LET $reply_seq = IF $stored != NONE { fn::conversation_next_seq($channel) } ELSE { $seq + 1 };
	LET $deadline = time::now() + duration::from_secs($limits.deadline_secs);
	LET $turn = (CREATE ONLY bot_turn SET bot = $bot.id, actor = $who, channel = $channel, parent = $parent.id, depth = $depth,
		source = IF $args.source = "agent" { "agent" } ELSE { "ui" }, status = "open",
		tool_call_budget = $limits.tool_call_budget, token_budget = $limits.token_budget,
		deadline_secs = $limits.deadline_secs, deadline = $deadline, wait_deadline = $parent.deadline,
		reply_char_cap = $limits.reply_char_cap, tool_result_char_cap = $limits.tool_result_char_cap RETURN VALUE id);
	-- The question is stored once its turn exists, which it names; one
	-- stored before names it now.
	IF $stored = NONE {
		CREATE channel_message SET channel = $channel, author = $who, role = "user", body = $args.body, seq = $seq,
			key = $key, taken_by = $turn RETURN NONE;
	} ELSE {
		UPDATE $stored.id SET taken_by = $turn RETURN NONE;
	};
	LET $reply = (CREATE ONLY channel_message SET channel = $channel, turn = $turn, role = "bot", body = "…", seq = $reply_seq RETURN VALUE id);
	UPDATE $turn SET reply = $reply RETURN NONE;
	RETURN fn::bot_claimed_turn($turn, $seq, $heartbeat);
} COMMENT "ask a bot: claim a new turn with its reply row, or fold the message into the caller's running reply" PERMISSIONS WHERE fn::session_live();

-- The worker driving a reply holds its lease; another worker may take it
-- over only once it has run out. Drivers claim on the service's own
-- connection: no record session holds a lease.
DEFINE FUNCTION fn::bot_claim_lease($args: object) -> object {
	LET $row = fn::bot_turn_of($args);
	IF !type::is_string($args.owner) OR string::trim($args.owner) = "" { THROW "lease owner is required"; };
	IF $row.status NOT IN ["open", "waiting-approval"] { THROW "reply is not open"; };
	IF $row.lease_owner != NONE AND $row.lease_owner != $args.owner AND $row.lease_until != NONE AND $row.lease_until > time::now() {
		THROW "reply lease is held by another worker";
	};
	LET $secs = math::min([300, math::max([1, IF type::is_int($args.secs) { $args.secs } ELSE { 30 }])]);
	LET $until = time::now() + duration::from_secs($secs);
	UPDATE $row.id SET lease_owner = $args.owner, lease_until = $until RETURN NONE;
	RETURN { turn: <string>$row.id, owner: $args.owner, lease_until: $until };
} COMMENT "claim or renew the lease of an open turn; system sessions only" PERMISSIONS WHERE $auth = NONE;

-- Writes the reply text while the turn is open; a closing write also sets
-- the final status and releases the lease and any parked call.
DEFINE FUNCTION fn::bot_reply_text($args: object) -> object {
	LET $row = fn::bot_turn_of($args);
	LET $closing = $args.closing = true;
	-- A parked reply closes without reopening: asked to stop, or given up
	-- by a driver that will not wait for its approval (a heartbeat's).
	LET $parked_close = $closing AND $row.status = "waiting-approval";
	IF $row.status != "open" AND !$parked_close { THROW "reply is not open"; };
	IF $closing AND $args.status NOT IN ["done", "failed", "stopped", "expired"] { THROW "a closing reply needs a final status"; };
	IF !$closing AND $args.status != "open" { THROW "reply is not open"; };
	IF $row.reply = NONE { THROW "no reply in progress"; };
	-- A growing reply sends only its new text, appended where the stored
	-- text ends ($args.at characters; 0 replaces the placeholder). A stored
	-- text of another length takes nothing, and the answer says so, so the
	-- writer can send the whole text instead.
	LET $appended = IF !$closing AND type::is_string($args.append) {
		IF !type::is_int($args.at) OR $args.at < 0 { THROW "an appended reply text needs its place"; };
		LET $room = $row.reply_char_cap - $args.at;
		LET $tail = string::slice($args.append, 0, IF $room > 0 { $room } ELSE { 0 });
		LET $landed = IF $args.at = 0 {
			UPDATE $row.reply SET body = $tail RETURN VALUE id
		} ELSE {
			UPDATE $row.reply SET body = string::concat(body, $tail)
				WHERE type::is_string(body) AND string::len(body) = $args.at RETURN VALUE id
		};
		array::len($landed) > 0
	} ELSE IF type::is_string($args.body) {
		UPDATE $row.reply SET body = string::slice($args.body, 0, $row.reply_char_cap) RETURN NONE;
		NONE
	} ELSE { NONE };
	LET $model = IF type::is_string($args.model) AND $args.model != "" { $args.model } ELSE { $row.model };
	IF $closing {
		UPDATE $row.id SET status = $args.status, model = $model, lease_owner = NONE, lease_until = NONE, followups = [],
			pending_tool = NONE, pending_native = NONE, pending_module = NONE, pending_args = NONE, pending_tool_use_id = NONE
			RETURN NONE;
		IF $args.status = "failed" AND type::is_string($args.failure) {
			UPDATE $row.id SET failure = string::slice($args.failure, 0, 2000) RETURN NONE;
		};
		IF $args.status = "failed" AND type::is_string($args.failure_note) {
			UPDATE $row.id SET failure_note = string::slice($args.failure_note, 0, 500) RETURN NONE;
		};
	} ELSE {
		UPDATE $row.id SET model = $model RETURN NONE;
	};
	RETURN { turn: <string>$row.id, status: IF $closing { $args.status } ELSE { "open" }, appended: $appended };
} COMMENT "write the reply text of the caller's open turn, whole or its new part; a closing write ends the turn" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

DEFINE FUNCTION fn::bot_reply_tool_row($args: object) -> object {
	LET $row = fn::bot_turn_of($args);
	IF $row.status != "open" { THROW "reply is not open"; };
	IF !type::is_string($args.name) OR $args.name = "" OR !type::is_string($args.body) { THROW "tool name and body are required"; };
	-- A row written again under its key (its first answer was lost) is the
	-- one stored then.
	LET $key = IF type::is_string($args.key) AND $args.key != "" { $args.key } ELSE { NONE };
	LET $earlier = IF $key = NONE { NONE } ELSE {
		(SELECT id, seq FROM channel_message WHERE channel = $row.channel AND author = $row.bot AND key = $key AND turn = $row.id LIMIT 1)[0]
	};
	IF $earlier != NONE { RETURN { id: <string>$earlier.id, seq: $earlier.seq }; };
	LET $seq = fn::conversation_next_seq($row.channel);
	LET $made = (CREATE ONLY channel_message SET channel = $row.channel, turn = $row.id, role = "tool", name = $args.name,
		body = string::slice($args.body, 0, $row.tool_result_char_cap), seq = $seq, key = $key RETURN VALUE id);
	RETURN { id: <string>$made, seq: $seq };
} COMMENT "record one tool row of the caller's open turn" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

DEFINE FUNCTION fn::bot_reply_tool_call($args: object) -> object {
	RETURN fn::bot_reply_tool_row($args);
} COMMENT "record a tool call the model asked for" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

DEFINE FUNCTION fn::bot_reply_tool_result($args: object) -> object {
	RETURN fn::bot_reply_tool_row($args);
} COMMENT "record the result of a tool call" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

-- Counts a step's tool calls and tokens against the turn's budgets. The
-- answer says "expired" with the reason when a budget is spent; the turn
-- stays as it is, and the engine settles it.
DEFINE FUNCTION fn::bot_bump_budget($args: object) -> object {
	LET $row = fn::bot_turn_of($args);
	IF $row.status NOT IN ["open", "waiting-approval"] { RETURN { status: $row.status }; };
	LET $calls = IF type::is_int($args.tool_calls) AND $args.tool_calls > 0 { $args.tool_calls } ELSE { 0 };
	LET $tokens = IF type::is_int($args.tokens) AND $args.tokens > 0 { $args.tokens } ELSE { 0 };
	IF $calls > $row.tool_call_budget { RETURN { status: "expired", reason: "tool_calls" }; };
	IF $calls > 0 OR $tokens > 0 {
		UPDATE $row.id SET tool_call_budget -= $calls, tool_calls_used += $calls, tokens_used += $tokens RETURN NONE;
	};
	IF $row.token_budget != NONE AND $row.tokens_used + $tokens >= $row.token_budget { RETURN { status: "expired", reason: "tokens" }; };
	IF $row.deadline != NONE AND $row.deadline <= time::now() { RETURN { status: "expired", reason: "deadline" }; };
	RETURN { status: $row.status };
} COMMENT "charge tool calls and tokens to the caller's turn; expired with a reason when a budget is spent" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

DEFINE FUNCTION fn::bot_reply_state($args: object) -> object {
	LET $row = fn::bot_turn_of($args);
	RETURN { status: $row.status, stop: $row.stop = true };
} COMMENT "the status of the caller's turn and whether a stop was asked" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

-- Only the service marks a turn a heartbeat woke: an asker cannot claim it.
DEFINE FUNCTION fn::bot_turn_mark_heartbeat($turn: record<bot_turn>) -> bool {
	IF (SELECT VALUE id FROM ONLY $turn) = NONE { THROW "no reply in progress"; };
	UPDATE $turn SET heartbeat = true RETURN NONE;
	RETURN true;
} COMMENT "mark a turn as woken by a heartbeat; system sessions only" PERMISSIONS WHERE $auth = NONE;

-- Follow-ups folded into a running reply are handed over once; a parked
-- reply holds them until it resumes.
DEFINE FUNCTION fn::bot_take_followups($args: object) -> object {
	LET $row = fn::bot_turn_of($args);
	IF $row.status = "waiting-approval" { RETURN { held: true, messages: [] }; };
	IF $row.status != "open" { THROW "reply is not open"; };
	-- A turn folded into before its follow-ups moved to their own row still
	-- holds them on the turn.
	LET $words = type::record("bot_turn_words", record::id($row.id));
	LET $kept = (SELECT followups, take, taken FROM ONLY $words);
	-- A take sent again after its answer was lost (`take` names it) hands
	-- over what it took then: those follow-ups are no longer in the row.
	LET $take = IF type::is_string($args.take) AND $args.take != "" { $args.take } ELSE { NONE };
	IF $take != NONE AND $kept.take = $take {
		RETURN { held: false, messages: array::map($kept.taken ?? [], |$said: string| { body: $said }) };
	};
	LET $taken = array::concat($row.followups ?? [], $kept.followups ?? []);
	IF array::len($taken) > 0 {
		UPDATE $row.id SET followups = [] RETURN NONE;
		IF $take != NONE {
			UPSERT $words SET followups = [], take = $take, taken = $taken RETURN NONE;
		} ELSE {
			UPDATE $words SET followups = [] RETURN NONE;
		};
	};
	RETURN { held: false, messages: array::map($taken, |$said: string| { body: $said }) };
} COMMENT "take the follow-up messages of the caller's running reply" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

-- Ends a turn without a closing text: a final turn stays as it is.
DEFINE FUNCTION fn::bot_close_turn($turn: record<bot_turn>, $status: string) -> object {
	LET $row = fn::bot_turn_of({ turn: <string>$turn });
	IF $status NOT IN ["done", "failed", "stopped", "expired"] { THROW "a closing reply needs a final status"; };
	IF $row.status IN ["done", "failed", "stopped", "expired"] { RETURN { turn: <string>$row.id, status: $row.status }; };
	UPDATE $row.id SET status = $status, lease_owner = NONE, lease_until = NONE, followups = [],
		pending_tool = NONE, pending_native = NONE, pending_module = NONE, pending_args = NONE, pending_tool_use_id = NONE
		RETURN NONE;
	RETURN { turn: <string>$row.id, status: $status };
} COMMENT "end the caller's turn with a final status, without a closing text" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

-- A tool call the model asked for that waits for the asker's approval: the
-- turn parks with the call in its pending columns (its arguments, the
-- asker's words, in the turn's words row) and lets its lease go, so
-- the approval, which holds no lease, can settle or resume it. The answer
-- says whether the call was parked as a native query, which a schema that
-- cannot park native queries leaves out.
DEFINE FUNCTION fn::bot_reply_waiting_approval($args: object) -> object {
	LET $row = fn::bot_turn_of($args);
	-- The same call parked again (the first answer was lost) answers as it did.
	IF $row.status = "waiting-approval" AND $row.pending_tool_use_id = $args.tool_use_id
		AND $row.pending_tool = $args.tool AND $row.pending_module = $args.module {
		RETURN { turn: <string>$row.id, status: "waiting-approval", native: $row.pending_native ?? false };
	};
	IF $row.status != "open" { THROW "reply is not open"; };
	IF !type::is_string($args.tool) OR $args.tool = "" OR !type::is_string($args.module) OR $args.module = ""
		OR !type::is_string($args.tool_use_id) OR $args.tool_use_id = "" {
		THROW "pending tool approval requires tool, module, and tool_use_id";
	};
	LET $native = $args.native = true;
	UPSERT type::record("bot_turn_words", record::id($row.id))
		SET pending_args = IF type::is_object($args.args) { $args.args } ELSE { {} } RETURN NONE;
	UPDATE $row.id SET status = "waiting-approval", pending_tool = $args.tool, pending_module = $args.module,
		pending_tool_use_id = $args.tool_use_id, pending_native = $native, lease_owner = NONE, lease_until = NONE RETURN NONE;
	RETURN { turn: <string>$row.id, status: "waiting-approval", native: $native };
} COMMENT "park the caller's open turn on a tool call that waits for approval, releasing its lease" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

-- What a driver needs to go on with a turn: the same members fn::bot_ask
-- answers for a new one, the history being the conversation before the
-- reply row.
DEFINE FUNCTION fn::bot_turn_context($turn: record<bot_turn>) -> object {
	LET $row = (SELECT * FROM ONLY $turn);
	LET $bot = (SELECT name, key FROM ONLY $row.bot);
	LET $reply = (SELECT body, seq FROM ONLY $row.reply);
	-- The rows before the reply, which are no row of this turn (see fn::bot_ask).
	LET $oldest = $reply.seq - 100;
	LET $history = SELECT role, body, seq, <string>author AS author FROM channel_message
		WHERE channel = $row.channel AND seq >= $oldest AND seq < $reply.seq AND (turn = NONE OR turn != $row.id)
		ORDER BY seq DESC LIMIT 100;
	RETURN {
		turn: <string>$turn, reply: <string>$row.reply, channel: <string>$row.channel, name: $bot.name, key: $bot.key,
		actor: <string>$row.actor, readme: "", history: $history, reply_body: $reply.body ?? "",
		parent: IF $row.parent = NONE { NONE } ELSE { <string>$row.parent },
		wait_deadline: IF $row.wait_deadline = NONE { NONE } ELSE { <string>$row.wait_deadline },
		depth: $row.depth, tool_call_budget: $row.tool_call_budget, deadline_secs: $row.deadline_secs,
		reply_char_cap: $row.reply_char_cap, tool_result_char_cap: $row.tool_result_char_cap, heartbeat: $row.heartbeat,
	};
} COMMENT "a turn as a driver reads it, for resuming it" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

-- The approval of a parked call: the turn opens again and the call comes
-- out of its pending columns, with the turn as a driver reads it. The
-- engine's guard before it has already refused a turn that is not the
-- caller's, not parked, stopped or out of tool budget.
DEFINE FUNCTION fn::bot_reply_resume_approval($args: object) -> object {
	LET $row = fn::bot_turn_of($args);
	IF $row.status != "waiting-approval" { THROW "reply is not waiting for approval"; };
	IF $row.pending_tool = NONE OR $row.pending_module = NONE OR $row.pending_tool_use_id = NONE {
		THROW "pending tool approval requires tool, module, and tool_use_id";
	};
	LET $words = type::record("bot_turn_words", record::id($row.id));
	LET $pending = {
		tool_use_id: $row.pending_tool_use_id, tool: $row.pending_tool, module: $row.pending_module,
		args: (SELECT VALUE pending_args FROM ONLY $words) ?? $row.pending_args ?? {}, native: $row.pending_native ?? false,
	};
	UPDATE $row.id SET status = "open", pending_tool = NONE, pending_native = NONE, pending_module = NONE,
		pending_args = NONE, pending_tool_use_id = NONE RETURN NONE;
	UPDATE $words SET pending_args = NONE RETURN NONE;
	RETURN { status: "open", context: fn::bot_turn_context($row.id), pending: $pending };
} COMMENT "reopen the caller's parked turn, answering the turn and the approved call" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

-- Whether an open turn's driver is gone: its lease ran out (or it was never
-- claimed a minute after its last change) and its lease owner is none of
-- `$alive`, the drives the asking service is running: their lease ran out
-- only while the database was away, and each renews it once it is back. A
-- parked turn holds no lease and waits for its approval.
DEFINE FUNCTION fn::bot_turn_orphaned($turn: object, $alive: array) -> bool {
	RETURN $turn.status = "open" AND $turn.lease_owner NOT IN $alive
		AND (($turn.lease_until != NONE AND $turn.lease_until < time::now())
			OR ($turn.lease_until = NONE AND $turn.updated_at < time::now() - 1m));
} COMMENT "whether an open bot turn's driver is gone, the drives in alive being alive" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

-- Settles failed a turn whose driver is gone, its text so far kept under
-- the failure note; a turn whose driver lives stays as it is.
DEFINE FUNCTION fn::bot_settle_orphan($turn: record<bot_turn>, $alive: array) -> bool {
	LET $t = (SELECT id, status, lease_owner, lease_until, updated_at, reply, reply.body AS body FROM ONLY $turn);
	IF $t = NONE OR !fn::bot_turn_orphaned($t, $alive) { RETURN false; };
	LET $note = "\n\n_The reply failed._";
	IF $t.reply != NONE {
		LET $kept = IF $t.body = NONE OR string::trim($t.body) = "" OR $t.body = "…" { "The reply failed." }
			ELSE IF string::ends_with($t.body, $note) { $t.body } ELSE { $t.body + $note };
		UPDATE $t.reply SET body = $kept RETURN NONE;
	};
	UPDATE $t.id SET status = "failed", lease_owner = NONE, lease_until = NONE, followups = [],
		pending_tool = NONE, pending_native = NONE, pending_module = NONE, pending_args = NONE, pending_tool_use_id = NONE,
		failure = "the reply's driver went away: its lease ran out" RETURN NONE;
	RETURN true;
} COMMENT "settle failed one bot turn whose driver is gone, keeping its text so far" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

-- The service's sweep of replies whose driver is gone (fn::bot_turn_orphaned).
DEFINE FUNCTION fn::bot_sweep_orphan_turns($alive: option<array<string>>) -> object {
	LET $living = $alive ?? [];
	LET $open = SELECT id, status, lease_owner, lease_until, updated_at FROM bot_turn
		WHERE status = "open" AND (lease_until = NONE OR lease_until < time::now());
	LET $orphans = $open[WHERE fn::bot_turn_orphaned($this, $living)];
	FOR $t IN $orphans { fn::bot_settle_orphan($t.id, $living); };
	RETURN { swept: array::len($orphans), turns: array::map($orphans, |$t: object| <string>$t.id) };
} COMMENT "settle failed the open bot turns whose driver is gone; system sessions only" PERMISSIONS WHERE $auth = NONE;

-- The bot directory's writes, called by the web API and the bot tools with
-- one object `$args`, in the caller's session. Names are compared trimmed.
-- Instructions live in the bot's folder (bots/<key>/README.md), which the
-- database cannot write, so these functions take no readme text: the file
-- is written through the file tools.

-- The bot as the directory shows it.
DEFINE FUNCTION fn::bot_directory_entry($bot: record<bot>) -> object {
	LET $row = (SELECT name, key, archived, db_user, created_by, created_at FROM ONLY $bot);
	RETURN object::extend($row, { db_user: <string>$row.db_user, created_by: <string>$row.created_by });
} COMMENT "one bot as the bot directory answers it" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

-- A bot's folder key from its name: lower-case ASCII letters and digits in
-- hyphen-joined runs, at most 60 bytes; "bot" when nothing of the name fits.
-- A key in use gets a random suffix, so two names that fold alike still
-- get folders of their own.
DEFINE FUNCTION fn::bot_key_for($name: string) -> string {
	LET $runs = |$text: string| array::join(array::filter(string::split(string::replace(string::lowercase($text), /[^a-z0-9]+/, "-"), "-"), |$run: string| $run != ""), "-");
	LET $folded = $runs(string::slice($runs($name), 0, 60));
	LET $base = IF $folded = "" { "bot" } ELSE { $folded };
	IF array::len(SELECT VALUE id FROM bot WHERE key = $base LIMIT 1) = 0 { RETURN $base; };
	RETURN $base + "-" + string::lowercase(rand::string(8));
} COMMENT "a free folder key for a new bot of this name" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

DEFINE FUNCTION fn::bot_instructions_unchanged($args: object) {
	IF type::is_string($args.readme) AND $args.readme != "" {
		THROW "a bot's instructions are its bots/<key>/README.md; write that file to change them";
	};
	IF type::is_string($args.summary) AND $args.summary != "" {
		THROW "a bot's summary is kept in its bots/<key>/README.md; write that file to change it";
	};
} COMMENT "refuses instruction texts, which live in the bot's folder" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

-- A person makes a bot; its agent account is made with it (event
-- bot_agent_account) and the caller is its creator.
DEFINE FUNCTION fn::bot_create($args: object) -> object {
	LET $who = fn::session_user();
	IF $who = NONE OR ($auth.kind ?? "person") = "agent" {
		THROW "you can chat with bots here, but you are not authorized to create one or change its instructions";
	};
	IF !type::is_string($args.name) OR string::trim($args.name) = "" { THROW "Name the bot."; };
	LET $name = string::trim($args.name);
	fn::bot_instructions_unchanged($args);
	IF fn::bot_by_name($name) != NONE { THROW "a bot by that name already exists"; };
	LET $made = (CREATE ONLY bot SET name = $name, key = fn::bot_key_for($name) RETURN VALUE id);
	RETURN fn::bot_directory_entry($made);
} COMMENT "create a bot with its own agent account; people only, not agents" PERMISSIONS WHERE fn::session_live();

-- The bot `$args.name` names, for a change by its creator or an
-- administrator; `$refusal` is the sentence for everyone else.
DEFINE FUNCTION fn::bot_for_change($args: object, $refusal: string) -> object {
	IF !type::is_string($args.name) OR string::trim($args.name) = "" { THROW "a bot needs a name"; };
	LET $bot = fn::bot_by_name(string::trim($args.name));
	IF $bot = NONE { THROW "no bot by that name"; };
	IF !fn::session_admin() AND $bot.created_by != fn::session_user() { THROW $refusal; };
	RETURN $bot;
} COMMENT "the named bot when the caller created it or is an administrator" PERMISSIONS WHERE fn::session_live();

DEFINE FUNCTION fn::bot_edit($args: object) -> object {
	LET $bot = fn::bot_for_change($args, "you can chat with this bot, but you are not authorized to change its name or instructions");
	IF $bot.archived = true { THROW "bot is archived"; };
	IF type::is_string($args.readme) OR type::is_string($args.summary) {
		THROW "a bot's instructions are its bots/<key>/README.md; write that file to change them";
	};
	IF type::is_string($args.new_name) {
		LET $new = string::trim($args.new_name);
		IF $new = "" { THROW "Name the bot."; };
		IF $new != $bot.name {
			IF fn::bot_by_name($new) != NONE { THROW "a bot by that name already exists"; };
			UPDATE $bot.id SET name = $new RETURN NONE;
		};
	};
	RETURN fn::bot_directory_entry($bot.id);
} COMMENT "rename a bot; its creator or an administrator" PERMISSIONS WHERE fn::session_live();

-- Archiving takes the bot out of use, restoring brings it back (under a new
-- name when its old one has been taken meanwhile). The caller then has the
-- bot's agent account (`db_user` of the answer) disabled or enabled with the
-- service's own connection, so nothing that runs as an archived bot (a
-- heartbeat, a parked reply) goes on acting. The bot tools and the web API
-- share these.
DEFINE FUNCTION fn::bot_archive($args: object) -> object {
	LET $bot = fn::bot_for_change($args, "only the creator or an admin may archive this bot");
	IF $bot.archived = true { THROW "bot is archived"; };
	UPDATE $bot.id SET archived = true, archived_at = time::now() RETURN NONE;
	RETURN fn::bot_directory_entry($bot.id);
} COMMENT "archive a bot; its creator or an administrator. The caller disables its agent account" PERMISSIONS WHERE fn::session_live();

DEFINE FUNCTION fn::bot_restore($args: object) -> object {
	IF !type::is_string($args.name) OR string::trim($args.name) = "" { THROW "a bot needs a name"; };
	LET $bot = fn::bot_by_name(string::trim($args.name));
	IF $bot = NONE OR $bot.archived != true { THROW "no archived bot by that name"; };
	IF !fn::session_admin() AND $bot.created_by != fn::session_user() { THROW "only the creator or an admin may restore this bot"; };
	IF type::is_string($args.new_name) {
		LET $new = string::trim($args.new_name);
		IF $new = "" { THROW "a bot needs a name"; };
		IF $new != $bot.name AND fn::bot_by_name($new) != NONE { THROW "that name is taken; supply new_name"; };
		UPDATE $bot.id SET name = $new RETURN NONE;
	};
	UPDATE $bot.id SET archived = false, archived_at = NONE RETURN NONE;
	RETURN fn::bot_directory_entry($bot.id);
} COMMENT "restore an archived bot, under a new name if given; its creator or an administrator. The caller enables its agent account" PERMISSIONS WHERE fn::session_live();

-- Where a turn stands, for the person who asked (or who may see the turn):
-- its status, whether it has ended, and the reply text so far.
-- A failed turn's cause as recorded (a provider's own words, a row error)
-- is for administrators; anyone else gets the service's own words for it
-- where it has them, and whether there is a cause to look up.
DEFINE FUNCTION fn::bot_ask_outcome($args: object) -> object {
	IF !type::is_string($args.turn) OR !string::starts_with($args.turn, "bot_turn:") { THROW "no reply in progress"; };
	LET $row = (SELECT id, bot, status, reply, model, updated_at, failure, failure_note, denied FROM ONLY fn::record_from_text($args.turn));
	IF $row = NONE { THROW "no reply in progress"; };
	LET $body = IF $row.reply = NONE { NONE } ELSE { (SELECT VALUE body FROM ONLY $row.reply) };
	LET $failed = $row.status = "failed";
	RETURN {
		turn: <string>$row.id,
		bot: (SELECT VALUE name FROM ONLY $row.bot),
		status: $row.status,
		done: $row.status IN ["done", "failed", "stopped", "expired"],
		reply: IF $row.reply = NONE { NONE } ELSE { <string>$row.reply },
		body: $body,
		model: $row.model,
		updated_at: $row.updated_at,
		failure_note: IF $failed { $row.failure_note } ELSE { NONE },
		failure: IF $failed AND fn::session_admin() { $row.failure } ELSE { NONE },
		failure_recorded: $failed AND $row.failure != NONE,
		denied: $row.status = "stopped" AND $row.denied = true,
	};
} COMMENT "where a bot turn the caller may see stands, with its reply text so far and, failed, why" PERMISSIONS WHERE fn::session_live();
