"""Recordings, chunks, the final manifest, the lesson pipeline and lesson check, deletion."""
import unittest

from tests.harness import ServiceTestCase, manifest, new_id, sha

REC = "/api/v1/recordings"
MIC0, MIC1, REM0 = ("local_mic", 0), ("local_mic", 1), ("remote_audio", 0)
BODIES = {MIC0: b"mic-0", MIC1: b"mic-1", REM0: b"remote-0"}


class Recordings(ServiceTestCase):
    def setUp(self):
        super().setUp()
        self.token = self.service.control("POST", "token")["access_token"]
        self.rid = new_id()

    def call(self, method, path, body=None, **kw):
        return self.service.request(method, path, body, token=self.token, **kw)

    def create(self, chunks=None, final=False, ended_by=None, status=201):
        r = self.call("POST", REC, manifest(self.rid, chunks, final, ended_by))
        self.assertEqual(r.status, status, r.body)
        return r.json

    def put(self, key, data=None, digest=None):
        return self.put_chunk(self.token, self.rid, key[0], key[1], BODIES[key] if data is None else data, digest)

    def state(self):
        r = self.call("GET", f"{REC}/{self.rid}")
        self.assertEqual(r.status, 200, r.body)
        return r.json

    def finalize(self, chunks=BODIES, ended_by="session_ended"):
        r = self.call("POST", f"{REC}/{self.rid}/manifest", manifest(self.rid, chunks, True, ended_by))
        self.assertEqual(r.status, 200, r.body)
        return r.json

    def test_create_is_idempotent(self):
        first = self.create()
        self.assertEqual(first, {"recording_id": self.rid, "final": False, "status": "receiving",
                                 "chunks": {"present": 0, "missing": []}})
        self.assertEqual(self.put(MIC0).status, 201)
        again = self.create(status=200)
        self.assertEqual(again["chunks"], {"present": 1, "missing": []})

    def test_manifest_refusals(self):
        good = manifest(self.rid, {MIC0: b"x"})
        bad_chunk = dict(good, chunks=[dict(good["chunks"][0], sha256="abc")])
        cases = {
            "not an object": ([good], None, 400, "invalid_manifest"),
            "schema": (dict(good, schema="manifest.v2"), None, 400, "invalid_manifest"),
            "upper-case id": (dict(good, recording_id=self.rid.upper()), None, 400, "invalid_manifest"),
            "final not boolean": (dict(good, final="true"), None, 400, "invalid_manifest"),
            "short digest": (bad_chunk, None, 400, "invalid_manifest"),
            "chunk twice": (dict(good, chunks=good["chunks"] * 2), None, 400, "invalid_manifest"),
            "unknown track": (dict(good, chunks=[dict(good["chunks"][0], track="camera")]), None, 400,
                              "invalid_manifest"),
            "negative seq": (dict(good, chunks=[dict(good["chunks"][0], seq=-1)]), None, 400, "invalid_manifest"),
            "not json": (b"{", {"Content-Type": "application/json"}, 400, "invalid_json"),
            "octet-stream": (b"{}", None, 415, "unsupported_media_type"),
        }
        for name, (body, headers, status, error) in cases.items():
            with self.subTest(name):
                r = self.call("POST", REC, body, headers=headers)
                self.assertEqual((r.status, r.error), (status, error), r.body)
        self.assertEqual(self.service.request("POST", REC, good).status, 401)
        self.create()
        other = manifest(new_id(), final=True)
        r = self.call("POST", f"{REC}/{self.rid}/manifest", other)
        self.assertEqual((r.status, r.error), (400, "invalid_manifest"))

    def test_chunk_upload_checks(self):
        self.create()
        self.assertEqual(self.put(MIC0).status, 201)
        path = f"{REC}/{self.rid}/chunks"
        cases = [
            ("unknown recording", f"{REC}/{new_id()}/chunks/local_mic/0", b"x", sha(b"x"), None, 404, "no_recording"),
            ("zero-padded seq", f"{path}/local_mic/007", b"x", sha(b"x"), None, 400, "invalid_seq"),
            ("unknown track", f"{path}/camera/0", b"x", sha(b"x"), None, 400, "unknown_track"),
            ("no digest", f"{path}/local_mic/1", b"x", None, None, 400, "checksum_required"),
            ("wrong digest", f"{path}/local_mic/1", b"x", sha(b"y"), None, 400, "checksum_mismatch"),
            ("json type", f"{path}/local_mic/1", b"x", sha(b"x"), "application/json", 415, "unsupported_media_type"),
            ("any seq while interim", f"{path}/remote_audio/999", b"x", sha(b"x"), None, 201, None),
            ("upper-case digest", f"{path}/local_mic/1", b"x", sha(b"x").upper(), None, 201, None),
            ("same again", f"{path}/local_mic/0", BODIES[MIC0], sha(BODIES[MIC0]), None, 200, None),
            ("another body", f"{path}/local_mic/0", b"changed", sha(b"changed"), None, 409, "chunk_conflict"),
        ]
        for name, url, data, digest, ctype, status, error in cases:
            with self.subTest(name):
                headers = {} if digest is None else {"X-Content-SHA256": digest}
                if ctype:
                    headers["Content-Type"] = ctype
                r = self.call("PUT", url, data, headers=headers)
                self.assertEqual((r.status, r.error), (status, error), r.body)
        self.assertEqual(self.call("PUT", f"{path}/local_mic/0", BODIES[MIC0],
                                   headers={"X-Content-SHA256": sha(BODIES[MIC0])}).json, {"status": "duplicate"})
        stored = self.service.request("GET", f"/_control/recordings/{self.rid}/chunks/local_mic/0")
        self.assertEqual(stored.body, BODIES[MIC0])

    def test_final_manifest_and_reconciliation(self):
        self.create()
        self.put(MIC0)
        state = self.finalize()
        self.assertEqual((state["final"], state["status"]), (True, "incomplete"))
        self.assertEqual(state["chunks"], {"present": 1, "missing": [{"track": "local_mic", "seq": 1},
                                                                     {"track": "remote_audio", "seq": 0}]})
        self.assertNotIn("lesson_status", state)
        listing = self.call("GET", f"{REC}/{self.rid}/chunks").json
        self.assertEqual(listing, {"recording_id": self.rid, "final": True,
                                   "present": [{"track": "local_mic", "seq": 0}],
                                   "missing": state["chunks"]["missing"]})
        r = self.put(("local_mic", 2), b"late")
        self.assertEqual((r.status, r.error), (409, "not_in_manifest"))
        r = self.put(MIC1, b"not what the manifest lists")
        self.assertEqual((r.status, r.error), (409, "chunk_conflict"))
        self.assertEqual(self.put(MIC1).status, 201)
        self.assertEqual(self.put(REM0).status, 201)
        state = self.state()
        self.assertEqual((state["status"], state["chunks"]), ("complete", {"present": 3, "missing": []}))
        self.assertEqual(state["lesson_status"], "queued")
        self.finalize(chunks={MIC0: BODIES[MIC0]})
        self.create(status=200)
        self.assertEqual(self.state()["final"], True, "an interim manifest never undoes the final one")

    def test_final_manifest_with_creation(self):
        state = self.create(BODIES, final=True)
        self.assertEqual((state["final"], state["status"], len(state["chunks"]["missing"])), (True, "incomplete", 3))
        self.rid = new_id()
        state = self.create({}, final=True)
        self.assertEqual(state["status"], "complete", "a final manifest without chunks leaves nothing to wait for")

    def test_changed_chunk_under_both_conflict_rules(self):
        for rule, status, complete in (("reject", 409, False), ("replace_if_listed", 200, True)):
            with self.subTest(rule):
                self.service.control("POST", "reset")
                self.token = self.service.control("POST", "token")["access_token"]
                self.service.control("POST", "config", {"chunk_conflict": rule})
                self.create()
                self.put(MIC0, b"before recovery")
                self.assertEqual(self.put(MIC0, b"rescued").status, 409, "never replaced while interim")
                state = self.finalize({MIC0: b"rescued"})
                self.assertEqual(state["chunks"]["missing"], [{"track": "local_mic", "seq": 0}])
                r = self.put(MIC0, b"rescued")
                self.assertEqual(r.status, status, r.body)
                self.assertEqual(self.state()["status"] == "complete", complete)

    def test_pipeline_outcomes(self):
        for outcome, job in (("ready", "done"), ("failed", "failed"), ("needs_decision", "waiting")):
            with self.subTest(outcome):
                self.rid = new_id()
                self.service.control("POST", "pipeline", {"recording_id": self.rid, "queued_s": 10,
                                                          "processing_s": 20, "outcome": outcome})
                self.create(BODIES)
                for key in BODIES:
                    self.put(key)
                self.finalize()
                seen = []
                for step in (9, 1, 19, 1, 1000, 0):  # seconds after completion: 0, 9, 10, 29, 30, 1030
                    state = self.state()
                    seen.append((state["lesson_status"], state["job"]["status"]))
                    self.advance(step)
                self.assertEqual(seen, [("queued", "queued")] * 2 + [("processing", "running")] * 2
                                 + [(outcome, job)] * 2)
                self.assertEqual(state["lesson_url"], f"{self.service.base}/lessons/{state['lesson_id']}")

    def test_not_a_lesson_until_confirmed(self):
        self.create()
        state = self.finalize({}, ended_by="not_a_lesson")
        self.assertEqual((state["status"], state["lesson_status"], state["job"]), ("complete", "not_a_lesson",
                                                                                  {"status": "skipped"}))
        self.assertNotIn("lesson_id", state)
        r = self.call("POST", f"{REC}/{self.rid}/confirm-lesson", {"via": "later"})
        self.assertEqual((r.status, r.error), (400, "invalid_request"))
        r = self.call("POST", f"{REC}/{new_id()}/confirm-lesson", {"via": "banner_keep"})
        self.assertEqual((r.status, r.error), (404, "no_recording"))
        r = self.call("POST", f"{REC}/{self.rid}/confirm-lesson", {"via": "banner_keep"})
        self.assertEqual(r.status, 200)
        self.assertEqual(r.json["lesson_check"]["state"], "confirmed")
        self.assertEqual(r.json["lesson_status"], "queued")
        dumped = self.service.control("GET", "state")["recordings"][self.rid]
        self.assertEqual([c["via"] for c in dumped["confirmations"]], ["banner_keep"])

    def test_lesson_check_script(self):
        self.service.control("POST", "lesson-check", {"steps": [{"state": "lesson", "after_chunks": 0}]})
        other = new_id()
        self.service.control("POST", "lesson-check", {"recording_id": self.rid, "steps": [
            {"after_chunks": 2, "state": "suspected", "reason": "music", "confidence": 0.9, "auto_stop_s": 60},
            {"after_chunks": 0, "state": "unsure"},
        ]})
        self.create()
        self.assertEqual(self.state()["lesson_check"], {"state": "unsure"})
        self.put(MIC0)
        self.assertEqual(self.state()["lesson_check"], {"state": "unsure"})
        self.put(REM0)
        self.assertEqual(self.state()["lesson_check"], {"state": "suspected", "reason": "music", "confidence": 0.9,
                                                        "auto_stop_s": 60})
        self.rid = other
        self.assertEqual(self.create()["lesson_check"], {"state": "lesson"}, "the default script")
        self.service.control("POST", "lesson-check", {"steps": []})
        self.assertNotIn("lesson_check", self.state())

    def test_process_incomplete(self):
        r = self.call("POST", f"{REC}/{self.rid}/process-incomplete")
        self.assertEqual((r.status, r.error), (404, "no_recording"))
        self.create()
        self.put(MIC0)
        self.finalize()
        r = self.call("POST", f"{REC}/{self.rid}/process-incomplete")
        self.assertEqual(r.status, 200)
        self.assertEqual((r.json["status"], r.json["lesson_status"]), ("complete", "queued"))
        self.assertEqual(len(r.json["chunks"]["missing"]), 2, "what is missing stays reported")

    def test_deletion(self):
        path = f"{REC}/{self.rid}"
        r = self.call("DELETE", path)
        self.assertEqual((r.status, r.error), (404, "no_recording"))
        self.create()
        self.put(MIC0)
        self.service.control("POST", "config", {"delete_allowed": False})
        r = self.call("DELETE", path)
        self.assertEqual((r.status, r.error), (405, "method_not_allowed"))
        self.service.control("POST", "config", {"delete_allowed": True})
        for _ in range(2):
            r = self.call("DELETE", path)
            self.assertEqual((r.status, r.json), (200, {"status": "discarded"}))
        for method, url, body in (("GET", path, None), ("GET", f"{path}/chunks", None),
                                  ("POST", REC, manifest(self.rid))):
            r = self.call(method, url, body)
            self.assertEqual((r.status, r.error), (410, "discarded"), url)
        stored = self.service.request("GET", f"/_control/recordings/{self.rid}/chunks/local_mic/0")
        self.assertEqual(stored.status, 404, "a discarded recording keeps no audio")

    def test_deleted_in_cabinet(self):
        self.create()
        self.service.control("POST", f"recordings/{self.rid}/delete-in-cabinet")
        calls = [("GET", f"{REC}/{self.rid}", None), ("PUT", f"{REC}/{self.rid}/chunks/local_mic/0", b"x"),
                 ("POST", f"{REC}/{self.rid}/manifest", manifest(self.rid, final=True)),
                 ("POST", f"{REC}/{self.rid}/confirm-lesson", {"via": "app_later"}),
                 ("POST", f"{REC}/{self.rid}/process-incomplete", None), ("DELETE", f"{REC}/{self.rid}", None),
                 ("POST", REC, manifest(self.rid))]
        for method, url, body in calls:
            with self.subTest(method=method, url=url):
                r = self.call(method, url, body, headers={"X-Content-SHA256": sha(b"x")})
                self.assertEqual((r.status, r.error), (410, "discarded"))

    def test_forgotten_recording_is_created_anew(self):
        self.create()
        self.put(MIC0)
        self.service.control("POST", f"recordings/{self.rid}/forget")
        r = self.put(MIC1)
        self.assertEqual((r.status, r.error), (404, "no_recording"))
        self.assertEqual(self.create(status=201)["chunks"]["present"], 0)


if __name__ == "__main__":
    unittest.main()
